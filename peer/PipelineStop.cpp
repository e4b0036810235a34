#include "PipelineStop.h"

#include "core/Clock.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace kestrow::peerlink {
namespace {

// Stops the pipeline at the first of: the grace is over, the clock it waits on is destroyed with
// the task (a test's manual clock), the application object goes.
struct PipelineStop {
    gst::ElementRef pipeline;
    void now()
    {
        if (pipeline)
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        pipeline.reset();
    }
    ~PipelineStop() { now(); }
};

// The pipelines in their grace; only the main thread touches this.
std::vector<std::weak_ptr<PipelineStop>>& closing()
{
    static auto* list = new std::vector<std::weak_ptr<PipelineStop>>; // outlives every static user
    return *list;
}

bool watchingApplication = false;

void stopAllNow()
{
    watchingApplication = false;
    const std::vector<std::weak_ptr<PipelineStop>> pending = std::move(closing());
    closing().clear();
    for (const std::weak_ptr<PipelineStop>& weak : pending)
        if (const auto stop = weak.lock())
            stop->now();
}

} // namespace

void stopPipelineSoon(gst::ElementRef pipeline, std::chrono::milliseconds grace)
{
    if (!pipeline)
        return;
    auto stop = std::make_shared<PipelineStop>();
    stop->pipeline = std::move(pipeline);
    std::erase_if(closing(), [](const std::weak_ptr<PipelineStop>& weak) { return weak.expired(); });
    closing().push_back(stop);
    if (!watchingApplication && QCoreApplication::instance()) {
        // Run from the application object's destructor, once per application object.
        qAddPostRoutine(stopAllNow);
        watchingApplication = true;
    }
    Clock::current().schedule(grace, [stop] {});
}

} // namespace kestrow::peerlink

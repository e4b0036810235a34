/*
 * Passes the main capture's extra streams to the watchers through one shared registry, which holds
 * the state, the owner, the streams and the callbacks. Asking installs a new owner without telling
 * the watchers; granting and ending do tell them, and are ignored when they come from a capture
 * that is no longer the owner.
 */
#include "FurtherStreams.h"

#include "platform/PrimaryDisplay.h"

#include <map>

namespace kestrow {
namespace {

enum class State { ended, asked, granted };

struct Registry {
    State state = State::ended;
    const void* owner = nullptr;
    FurtherStreams streams;
    std::map<int, std::function<void(const FurtherStreams*)>> watchers;
    int next = 0;

    void tell()
    {
        // A watcher may stop watching meanwhile: each is looked up again.
        std::vector<int> ids;
        for (const auto& [id, watcher] : watchers)
            ids.push_back(id);
        for (int id : ids) {
            // The pointer leads to the registry's own copy, which the next asking or ending
            // empties, so a watcher has to copy what it wants to keep.
            const auto it = watchers.find(id);
            if (it != watchers.end())
                it->second(state == State::granted ? &streams : nullptr);
        }
    }
};

Registry& registry()
{
    static Registry* shared = new Registry; // outlives every static user
    return *shared;
}

} // namespace

void furtherStreamsAsked(const void* owner)
{
    registry().owner = owner;
    registry().state = State::asked;
    registry().streams = {};
}

void furtherStreamsGranted(const void* owner, FurtherStreams streams)
{
    if (owner != registry().owner)
        return;
    registry().state = State::granted;
    registry().streams = std::move(streams);
    registry().tell();
}

void furtherStreamsEnded(const void* owner)
{
    // The state test keeps a second ending from telling the watchers again.
    if (owner != registry().owner || registry().state == State::ended)
        return;
    registry().state = State::ended;
    registry().streams = {};
    registry().tell();
}

FurtherStreamsWatch::FurtherStreamsWatch(std::function<void(const FurtherStreams*)> changed) : id_(++registry().next)
{
    registry().watchers[id_] = changed;
    // Already decided: told now, except while the main capture is still asking.
    if (registry().state != State::asked)
        changed(registry().state == State::granted ? &registry().streams : nullptr);
}

FurtherStreamsWatch::~FurtherStreamsWatch()
{
    registry().watchers.erase(id_);
}

std::size_t mainStreamIndex(const std::vector<portal::ScreenCastStream>& streams)
{
    if (streams.size() < 2)
        return 0;
    const std::optional<QPoint> primary = platform::primaryDisplayPosition();
    // Without a known primary position the loop does not run and the first stream is taken. With
    // streams at (0,0) and (1920,0) and the primary at (1920,0), the result is 1.
    for (std::size_t i = 0; primary && i < streams.size(); ++i) {
        if (streams[i].position == primary)
            return i;
    }
    return 0;
}

} // namespace kestrow

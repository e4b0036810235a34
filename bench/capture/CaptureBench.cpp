// Capture-and-convert time per picture (MIT-SHM grab, pointer, libyuv BGRA → NV12) and the
// pictures per second a ScreenCapturer sustains, at 1920 × 1080 and 2560 × 1440, under a
// private Xvfb with a window moving across the screen.
#include "PrivateXvfb.h"
#include "host/PictureConverter.h"
#include "host/ScreenCapturer.h"
#include "platform/X11Displays.h"
#include "platform/X11Handles.h"
#include "platform/X11ScreenGrabber.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace kestrow::bench {
namespace {

// Counts the pictures it is handed and drops them. The count is atomic because it has to grow on
// another thread while the bench's own thread sleeps.
class CountingSink : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame&) override { ++count; }
    std::atomic<std::int64_t> count{0};
};

void grabAndConvert(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    PrivateXvfb xvfb(size);
    if (!xvfb.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // Started only once Xvfb is up, because its thread connects to whatever DISPLAY names. Being
    // declared after xvfb, it is destroyed first, so the window's connection closes before the
    // server is stopped.
    MovingWindow moving(size);
    x11::DisplayPtr display = x11::openDisplay();
    const auto displays = x11::listDisplays(display.get());
    if (!displays || displays->empty()) {
        state.SkipWithError("no display");
        return;
    }
    auto created = x11::ScreenGrabber::create(std::move(display), displays->front());
    if (!std::holds_alternative<std::unique_ptr<x11::ScreenGrabber>>(created)) {
        state.SkipWithError("no grabber");
        return;
    }
    auto& grabber = *std::get<std::unique_ptr<x11::ScreenGrabber>>(created);
    // Made once outside the loop, so that setting it up stays out of the time per picture.
    PictureConverter converter(captureSize(size.width(), size.height(), 2560));
    for (auto _ : state) {
        grabber.update(true);
        const auto picture = grabber.grab(true);
        VideoFrame frame;
        if (picture)
            frame = converter.convert(picture->bgrx, picture->stride, picture->width, picture->height);
        // Keeps the compiler from dropping a conversion whose result nobody reads.
        benchmark::DoNotOptimize(frame);
    }
}

void sustainedPictures(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    PrivateXvfb xvfb(size);
    if (!xvfb.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    MovingWindow moving(size);
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        ScreenCapturer capturer(sink);
        bool started = false;
        capturer.start([&started](const CaptureResult&) { started = true; });
        // Runs the event loop in slices of at most 10 ms until start reports back, so that work
        // queued for this thread gets done.
        while (!started)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto from = std::chrono::steady_clock::now();
        // Counting begins from a snapshot, so pictures delivered during start-up stay out of the
        // rate.
        const std::int64_t before = sink->count;
        QThread::sleep(3);
        const std::int64_t pictures = sink->count - before;
        // The sleep may overrun, so the rate uses the measured time: 181 pictures in 3.02 s give
        // 59.9 per second, not 60.3.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        capturer.stop();
        state.counters["pictures_per_second"] = double(pictures) / seconds;
        state.SetIterationTime(seconds);
    }
}

// "Time" is the wall time of one picture: grab, pointer and conversion.
BENCHMARK(grabAndConvert)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
// One iteration is already a three-second measurement. Manual time leaves the starting and
// stopping of Xvfb and the capturer out of it.
BENCHMARK(sustainedPictures)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace
} // namespace kestrow::bench

int main(int argc, char** argv)
{
    // The application object must exist before a benchmark runs the event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

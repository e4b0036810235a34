// The Wayland path's figures, to set beside bench_capture's X11 ones: the time from a PipeWire
// picture reaching this program to its scaled NV12 frame, and the pictures per second a
// ScreenCapturer sustains through the screen-cast portal, at 1920 × 1080 and 2560 × 1440. Runs
// inside the headless desktop of scripts/with-wayland.sh (bench/capture/run-capture-bench.sh),
// whose output is resized for each case; its screen-cast source offers 60 pictures a second.
#include "host/PictureConverter.h"
#include "host/ScreenCapturer.h"
#include "platform/PipeWireVideoStream.h"
#include "platform/ScreenCastPortal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestrow::bench {
namespace {

// Counts pictures without keeping them. The atomic count lets the bench read it while pictures are
// pushed from another thread.
class CountingSink : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame&) override { ++count; }
    std::atomic<std::int64_t> count{0};
};

// Sets the mode of the output HEADLESS-1 through swaymsg, for example to "1920x1080". False if the
// command does not finish within 10 s or reports an error.
bool resizeOutput(QSize size)
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                              QStringLiteral("mode"),
                                              QStringLiteral("%1x%2").arg(size.width()).arg(size.height())});
    // The order matters: the exit code means something only once the process has finished, and
    // finished normally.
    return swaymsg.waitForFinished(10000) && swaymsg.exitStatus() == QProcess::NormalExit && swaymsg.exitCode() == 0;
}

// Runs the event loop until `done` holds, for at most 20 s.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asks once more after the loop, so a condition met by the last round of events counts as
    // success even when the time is up.
    return done();
}

// Each iteration: one picture of the portal's stream, from its arrival to the NV12 frame.
void pictureToFrame(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    if (!resizeOutput(size)) {
        state.SkipWithError("could not resize the output");
        return;
    }
    portal::ScreenCastSession session;
    std::optional<portal::ScreenCastAnswer> answer;
    // The answer arrives while spinUntil runs the event loop. The callback writes to a local by
    // reference, so that local is declared before the session starts.
    session.start(portal::cursorMode::hidden, QString(), [&](const portal::ScreenCastAnswer& a) { answer = a; });
    // has_value is tested first, so the answer is looked into only if one came. Any alternative
    // other than a grant ends the case.
    if (!spinUntil([&] { return answer.has_value(); }) || !std::holds_alternative<portal::ScreenCastGrant>(*answer)) {
        state.SkipWithError("the portal shared nothing");
        return;
    }
    const auto& grant = std::get<portal::ScreenCastGrant>(*answer);

    // The mutex guards the converter, the picture count and the last time, which the stream's
    // callbacks share with the benchmark loop. All are declared before the stream, so they outlive
    // it.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PictureConverter> converter;
    std::int64_t pictures = 0;
    double lastSeconds = 0;
    pipewire::VideoStream::Callbacks callbacks;
    // The converter depends on the stream's size, so it is built when the format is known and
    // rebuilt if another format follows. Pictures that come before the first format are skipped.
    callbacks.onFormat = [&](QSize pixels) {
        std::lock_guard lock(mutex);
        converter.emplace(captureSize(pixels.width(), pixels.height(), 2560));
    };
    callbacks.onPicture = [&](const pipewire::Picture& picture) {
        // Taken before the lock, so any wait for the mutex is part of the picture's time.
        const auto from = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        if (!converter)
            return;
        const VideoFrame frame = converter->convert(picture.bgrx, picture.stride, picture.width, picture.height);
        benchmark::DoNotOptimize(frame);
        lastSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        ++pictures;
        changed.notify_all();
    };
    QString error;
    // The stream gets a duplicate of the grant's descriptor, so each side has one of its own to
    // close. The duplicate is numbered 3 or higher, clear of the standard streams, and is not
    // inherited by programs started later.
    auto stream = pipewire::VideoStream::open(wayland::UniqueFd(fcntl(grant.pipewire->get(), F_DUPFD_CLOEXEC, 3)),
                                              grant.streams.front().node, std::move(callbacks), error);
    if (!stream) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        // Read under the lock, so a picture finished before this point is not taken for a new one.
        // The wait releases the mutex, which lets onPicture run, and its predicate ignores
        // spurious wake-ups.
        const std::int64_t seen = pictures;
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return pictures > seen; })) {
            state.SkipWithError("no pictures");
            break;
        }
        // Reports the conversion's own time, not the wait for the picture: at 60 per second the
        // loop waits about 16.7 ms a round, whatever the conversion takes. The lock is still held,
        // so lastSeconds belongs to a finished picture.
        state.SetIterationTime(lastSeconds);
    }
    // The callbacks refer to the locals above, so the stream goes before they do, also after a
    // timeout has left the loop.
    stream.reset();
}

void sustainedPictures(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    if (!resizeOutput(size)) {
        state.SkipWithError("could not resize the output");
        return;
    }
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        ScreenCapturer capturer(sink);
        std::optional<CaptureResult> result;
        capturer.start([&result](const CaptureResult& r) { result = r; });
        if (!spinUntil([&] { return result.has_value(); }) || !std::holds_alternative<ScreenGeometry>(*result)) {
            state.SkipWithError("the portal shared nothing");
            break;
        }
        // Waits for the first picture, so the delay before the stream flows does not lower the
        // rate.
        spinUntil([&] { return sink->count > 0; });
        const auto from = std::chrono::steady_clock::now();
        const std::int64_t before = sink->count;
        // Runs the event loop for the three seconds instead of sleeping, so anything the capturer
        // needs from this thread still happens.
        spinUntil([&] { return std::chrono::steady_clock::now() - from >= std::chrono::seconds(3); });
        const std::int64_t pictures = sink->count - before;
        // Measured again, because the last round of events can run past the three seconds.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        capturer.stop();
        state.counters["pictures_per_second"] = double(pictures) / seconds;
        state.SetIterationTime(seconds);
    }
}

// "Time" of pictureToFrame is that of one picture, from PipeWire's hand-over to the NV12 frame.
BENCHMARK(pictureToFrame)
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120)
    ->UseManualTime();
// A single iteration spans the whole three seconds; manual time leaves out the portal's answer and
// the wait for the first picture.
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
    // Needed before the benchmarks, which run the event loop to get the portal's answer.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

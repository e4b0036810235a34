// A host link and a viewer link in one process, connected over a private interface, streaming
// 60 pictures a second of desktop-like content (text on a light background, a window moving
// across it). Prints the frames per second received, the time from push to decoded picture
// (median and p99) and the CPU time per picture, for the whole process and without the time spent
// drawing the test pictures. Run it inside a network namespace with an address other than
// loopback: bench/peer/run-loopback.sh does that.
#include "DesktopPictures.h"
#include "LoopbackPair.h"
#include "peer/FrameTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <time.h>

namespace kestrow {
namespace {

using test::desktop;
using test::numberIn;
using test::picture;

double cpuSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Notes when each numbered picture comes out of the decoder.
class LatencyProbe final : public VideoFrameSink {
public:
    explicit LatencyProbe(const std::vector<std::atomic<std::int64_t>>& pushedAt) : pushedAt_(pushedAt) {}
    void pushFrame(const VideoFrame& frame) override
    {
        const std::int64_t now = monotonicNs();
        const std::uint32_t n = numberIn(frame);
        std::lock_guard lock(mutex_);
        if (n >= pushedAt_.size() || n == last_)
            return;
        last_ = n;
        const std::int64_t at = pushedAt_[n].load();
        if (at > 0 && measuring_)
            latenciesMs_.push_back(double(now - at) / 1e6);
    }
    void startMeasuring()
    {
        std::lock_guard lock(mutex_);
        measuring_ = true;
        latenciesMs_.clear();
    }
    std::vector<double> latencies()
    {
        std::lock_guard lock(mutex_);
        return latenciesMs_;
    }

private:
    const std::vector<std::atomic<std::int64_t>>& pushedAt_;
    std::mutex mutex_;
    std::uint32_t last_ = ~0u;
    bool measuring_ = false;
    std::vector<double> latenciesMs_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

void loopback(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    constexpr int warmUpSeconds = 2;
    constexpr int measureSeconds = 10;
    for (auto _ : state) {
        test::LoopbackPair pair;
        if (!pair.host || !pair.viewer) {
            state.SkipWithError("no peer link");
            return;
        }
        auto source = pair.host->addScreenTrack();
        if (!source || !pair.connect()) {
            state.SkipWithError("the link did not come up (run inside a network namespace)");
            return;
        }
        const int total = 60 * (warmUpSeconds + measureSeconds + 2);
        std::vector<std::atomic<std::int64_t>> pushedAt(std::size_t(total) + 1);
        auto probe = std::make_shared<LatencyProbe>(pushedAt);
        std::atomic<double> drawCpu{0};
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            const VideoFrame background = desktop(width, height);
            std::int64_t next = monotonicNs();
            for (int n = 1; n <= total && !stop; ++n) {
                const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                VideoFrame frame = picture(background, n, std::uint32_t(n));
                drawCpu = drawCpu + (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before);
                pushedAt[std::size_t(n)] = monotonicNs();
                source->pushFrame(frame);
                next += 1'000'000'000 / 60;
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, next - monotonicNs())));
            }
        });
        test::waitFor([&] { return !pair.tracks.empty(); }, 10000);
        if (pair.tracks.empty()) {
            stop = true;
            pusher.join();
            state.SkipWithError("no track arrived");
            return;
        }
        pair.tracks.front()->addRenderer(probe);
        test::spin(warmUpSeconds * 1000);

        // A first statistics sample, so the texts at the end show the rates over the run.
        pair.host->describeVideo([](QString) {});
        pair.viewer->describeVideo([](QString) {});
        probe->startMeasuring();
        const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double drawBefore = drawCpu;
        const std::int64_t start = monotonicNs();
        test::spin(measureSeconds * 1000);
        const double elapsed = double(monotonicNs() - start) / 1e9;
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
        const double draw = drawCpu - drawBefore;
        const std::vector<double> latencies = probe->latencies();
        stop = true;
        pusher.join();

        const double frames = double(latencies.size());
        state.counters["received_fps"] = frames / elapsed;
        state.counters["latency_median_ms"] = percentile(latencies, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
        state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
        state.counters["cpu_ms_per_frame_link"] = frames > 0 ? (cpu - draw) * 1000 / frames : 0;
        std::optional<QString> sent, received;
        pair.host->describeVideo([&](QString t) { sent = t; });
        pair.viewer->describeVideo([&](QString t) { received = t; });
        test::waitFor([&] { return sent && received; }, 5000);
        state.SetLabel(QStringLiteral("%1 | %2").arg(sent.value_or(""), received.value_or("")).toStdString());
    }
}

BENCHMARK(loopback)->Args({1920, 1080})->Args({2560, 1440})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kestrow

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

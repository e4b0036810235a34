// From a change on the host's display to the picture painted in the viewer, with the real pieces
// in one process: a private Xvfb as the host display, the screen capture, software encoding, a
// peer link over a private interface, decoding and the remote view (offscreen). Each picture of
// the host display carries its number as a row of black and white blocks; the view's painted
// picture is read back for it. Prints the median and p99 latency and the pictures painted per
// second at 1920 × 1080 and 2560 × 1440, and the sound latency from the host's output to the
// viewer's playback (a tone burst, heard twice on the same sound server: as played and as
// played again by the viewer). Run it with bench/viewer/run-latency.sh.
#include "LoopbackPair.h"
#include "PrivateXvfb.h"
#include "ViewerThreads.h"
#include "host/ScreenCapturer.h"
#include "host/SoundSender.h"
#include "peer/FrameTiming.h"
#include "viewer/RemoteView.h"
#include "viewer/SoundPlayer.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <numbers>
#include <thread>

namespace kestrow {
namespace {

// The number's bits, then the same bits inverted: a picture whose halves disagree (still being
// refined by the encoder, or half drawn) counts as showing no number.
constexpr int barcodeBits = 20;
constexpr int barcodeBlocks = 2 * barcodeBits;
constexpr int block = 24;
constexpr int warmUpSeconds = 5;
constexpr int measureSeconds = 10;

// Runs the event loop for a while without sleeping in between, as the program's own loop does.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// Draws 60 numbered pictures a second on the host display: a window moving across a grey desktop
// and the number; notes when the X server has drawn each.
class NumberedScreen {
public:
    NumberedScreen(QSize size, std::vector<std::atomic<std::int64_t>>& drawnAt)
        : drawnAt_(drawnAt)
        , thread_([this, size] { run(size); })
    {
    }
    ~NumberedScreen()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run(QSize size)
    {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x808080;
        const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, unsigned(size.width()),
                                            unsigned(size.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                                            CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, window);
        GC gc = XCreateGC(display, window, 0, nullptr);
        const Pixmap barcode = XCreatePixmap(display, window, barcodeBlocks * block, block,
                                             unsigned(DefaultDepth(display, DefaultScreen(display))));
        const int w = size.width() / 3, h = size.height() / 3;
        int x = 0, y = block * 2, dx = 9, dy = 5;
        std::int64_t next = monotonicNs();
        for (std::size_t n = 1; n < drawnAt_.size() && !stop_; ++n) {
            XSetForeground(display, gc, 0x808080);
            XFillRectangle(display, window, gc, x, y, unsigned(w), unsigned(h));
            x += dx;
            y += dy;
            if (x < 0 || x + w > size.width())
                dx = -dx, x += 2 * dx;
            if (y < block * 2 || y + h > size.height())
                dy = -dy, y += 2 * dy;
            XSetForeground(display, gc, 0x3366cc + unsigned(n % 64));
            XFillRectangle(display, window, gc, x, y, unsigned(w), unsigned(h));
            // Drawn aside and copied in one request, so no capture sees half a number.
            for (int b = 0; b < barcodeBlocks; ++b) {
                const bool set = ((n >> (b % barcodeBits)) & 1) != (b >= barcodeBits);
                XSetForeground(display, gc, set ? 0xffffff : 0x000000);
                XFillRectangle(display, barcode, gc, b * block, 0, block, block);
            }
            XCopyArea(display, barcode, window, gc, 0, 0, barcodeBlocks * block, block, 0, 0);
            XSync(display, False);
            drawnAt_[n] = monotonicNs();
            next += 1'000'000'000 / 60;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, next - monotonicNs())));
        }
        XFreePixmap(display, barcode);
        XFreeGC(display, gc);
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    std::vector<std::atomic<std::int64_t>>& drawnAt_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The number shown, 0 when there is none (0 is never drawn).
template <typename Bright> std::size_t numberFrom(Bright bright)
{
    std::size_t number = 0;
    for (int bit = 0; bit < barcodeBits; ++bit) {
        const bool set = bright(bit);
        if (set == bright(bit + barcodeBits))
            return 0;
        if (set)
            number |= std::size_t(1) << bit;
    }
    return number;
}

std::size_t numberIn(const QImage& picture)
{
    if (picture.width() < barcodeBlocks * block || picture.height() < block)
        return 0;
    return numberFrom([&](int b) { return qGray(picture.pixel(b * block + block / 2, block / 2)) > 128; });
}

std::size_t numberIn(const VideoFrame& frame)
{
    if (!frame.isValid() || frame.width < barcodeBlocks * block || frame.height < block)
        return 0;
    const std::uint8_t* row = frame.planes[0] + std::size_t(block / 2) * std::size_t(frame.strides[0]);
    return numberFrom([&](int b) { return row[b * block + block / 2] > 128; });
}

// Notes when each numbered picture passes (captured, or decoded), and hands it on.
class StageProbe final : public VideoFrameSink {
public:
    StageProbe(std::size_t count, std::shared_ptr<VideoFrameSink> next)
        : at_(count)
        , next_(std::move(next))
    {
    }
    void pushFrame(const VideoFrame& frame) override
    {
        const std::int64_t now = monotonicNs();
        ++pictures;
        if (const std::size_t n = numberIn(frame); n > 0 && n < at_.size()) {
            ++numbered;
            if (at_[n].load() == 0)
                at_[n] = now;
        }
        if (next_)
            next_->pushFrame(frame);
    }
    std::int64_t at(std::size_t n) const { return n < at_.size() ? at_[n].load() : 0; }
    // Pictures seen, and those whose number could be read.
    std::atomic<std::int64_t> pictures{0}, numbered{0};

private:
    std::vector<std::atomic<std::int64_t>> at_;
    std::shared_ptr<VideoFrameSink> next_;
};

void pictureToPainted(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        bench::PrivateXvfb xvfb(size);
        if (!xvfb.ok()) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        const int total = 60 * (warmUpSeconds + measureSeconds + 10);
        std::vector<std::atomic<std::int64_t>> drawnAt(std::size_t(total) + 1);
        NumberedScreen screen(size, drawnAt);

        test::LoopbackPair pair;
        auto source = pair.host ? pair.host->addScreenTrack() : nullptr;
        if (!source || !pair.connect()) {
            state.SkipWithError("the link did not come up (run inside a network namespace)");
            return;
        }
        auto captured = std::make_shared<StageProbe>(drawnAt.size(), source);
        auto decoded = std::make_shared<StageProbe>(drawnAt.size(), nullptr);
        auto capturer = std::make_shared<ScreenCapturer>(captured);
        capturer->setCursorInVideo(false);
        std::optional<bool> started;
        capturer->start([&](const CaptureResult& result) { started = std::holds_alternative<ScreenGeometry>(result); });
        if (!test::waitFor([&] { return started.has_value() && !pair.tracks.empty(); }, 10000) || !*started) {
            state.SkipWithError("no capture or no track");
            return;
        }

        RemoteView view(size);
        view.resize(size);
        view.show();
        std::vector<double> latencies, toCapture, toDecoded, toPainted;
        std::int64_t painted = 0;
        std::size_t last = 0;
        bool measuring = false;
        view.onPainted = [&](const QImage& picture) {
            const std::int64_t now = monotonicNs();
            const std::size_t n = numberIn(picture);
            if (n <= last || n >= drawnAt.size())
                return;
            last = n;
            const std::int64_t at = drawnAt[n].load();
            if (!measuring || at == 0)
                return;
            ++painted;
            latencies.push_back(double(now - at) / 1e6);
            const std::int64_t capturedAt = captured->at(n), decodedAt = decoded->at(n);
            if (capturedAt >= at && decodedAt >= capturedAt && now >= decodedAt) {
                toCapture.push_back(double(capturedAt - at) / 1e6);
                toDecoded.push_back(double(decodedAt - capturedAt) / 1e6);
                toPainted.push_back(double(now - decodedAt) / 1e6);
            }
        };
        pair.tracks.front()->addRenderer(decoded);
        pair.tracks.front()->addRenderer(view.renderer());
        runFor(warmUpSeconds * 1000);
        measuring = true;
        const std::int64_t start = monotonicNs();
        const std::int64_t decodedBefore = decoded->pictures, numberedBefore = decoded->numbered;
        runFor(measureSeconds * 1000);
        const double elapsed = double(monotonicNs() - start) / 1e9;
        measuring = false;
        state.counters["decoded_fps"] = double(decoded->pictures - decodedBefore) / elapsed;
        state.counters["decoded_readable_fps"] = double(decoded->numbered - numberedBefore) / elapsed;
        pair.tracks.front()->removeRenderer(view.renderer());
        pair.tracks.front()->removeRenderer(decoded);
        capturer->stop();

        state.counters["painted_fps"] = double(painted) / elapsed;
        state.counters["latency_median_ms"] = percentile(latencies, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
        // Medians of the stages: drawn → captured and pushed, → decoded, → painted.
        state.counters["capture_ms"] = percentile(toCapture, 0.5);
        state.counters["encode_link_decode_ms"] = percentile(toDecoded, 0.5);
        state.counters["convert_paint_ms"] = percentile(toPainted, 0.5);
        // Which stage the slow pictures lose their time in.
        state.counters["capture_p99_ms"] = percentile(toCapture, 0.99);
        state.counters["encode_link_decode_p99_ms"] = percentile(toDecoded, 0.99);
        state.counters["convert_paint_p99_ms"] = percentile(toPainted, 0.99);
        std::optional<QString> sent, received;
        pair.host->describeVideo([&](QString t) { sent = t; });
        pair.viewer->describeVideo([&](QString t) { received = t; });
        test::waitFor([&] { return sent && received; }, 5000);
        state.SetLabel(QStringLiteral("%1 | %2").arg(sent.value_or(""), received.value_or("")).toStdString());
    }
}

BENCHMARK(pictureToPainted)->Args({1920, 1080})->Args({2560, 1440})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The remote view alone: numbered I420 pictures pushed from another thread at 60 a second, as
// the decoder hands them over; what is painted, and how long after the push.
void viewAlone(benchmark::State& state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        const int total = 60 * (warmUpSeconds + measureSeconds + 2);
        std::vector<std::atomic<std::int64_t>> pushedAt(std::size_t(total) + 1);
        RemoteView view(size);
        view.resize(size);
        view.show();
        std::vector<double> latencies;
        std::int64_t painted = 0;
        std::size_t last = 0;
        bool measuring = false;
        view.onPainted = [&](const QImage& picture) {
            const std::int64_t now = monotonicNs();
            const std::size_t n = numberIn(picture);
            if (n <= last || n >= pushedAt.size())
                return;
            last = n;
            if (measuring && pushedAt[n].load() != 0) {
                ++painted;
                latencies.push_back(double(now - pushedAt[n].load()) / 1e6);
            }
        };
        std::atomic<bool> stop{false};
        std::thread decoder([&, renderer = view.renderer()] {
            // Two pictures in turn, as a decoder hands out a fresh buffer for each: the one written
            // is not the one the view compares the next against.
            VideoFrame frames[2];
            for (VideoFrame& frame : frames) {
                frame = VideoFrame::allocate(PixelFormat::I420, size.width(), size.height());
                std::memset(frame.mutablePlane(0), 128, VideoFrame::packedSize(PixelFormat::I420, size.width(), size.height()));
            }
            std::int64_t next = monotonicNs();
            for (std::size_t n = 1; n < pushedAt.size() && !stop; ++n) {
                const VideoFrame& frame = frames[n % 2];
                for (int b = 0; b < barcodeBlocks; ++b) {
                    const bool set = ((n >> (b % barcodeBits)) & 1) != (b >= barcodeBits);
                    for (int r = 0; r < block; ++r)
                        std::memset(frame.mutablePlane(0) + std::size_t(r) * std::size_t(frame.strides[0]) + std::size_t(b * block),
                                    set ? 235 : 16, block);
                }
                pushedAt[n] = monotonicNs();
                renderer->pushFrame(frame);
                next += 1'000'000'000 / 60;
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, next - monotonicNs())));
            }
        });
        runFor(warmUpSeconds * 1000);
        measuring = true;
        const std::int64_t start = monotonicNs();
        runFor(measureSeconds * 1000);
        const double elapsed = double(monotonicNs() - start) / 1e9;
        measuring = false;
        stop = true;
        decoder.join();
        state.counters["painted_fps"] = double(painted) / elapsed;
        state.counters["push_to_painted_median_ms"] = percentile(latencies, 0.5);
        state.counters["push_to_painted_p99_ms"] = percentile(latencies, 0.99);
    }
}

BENCHMARK(viewAlone)->Args({1920, 1080})->Args({2560, 1440})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where each loud stretch of a recording starts, in samples.
std::vector<std::size_t> onsets(const std::vector<float>& mono)
{
    std::vector<std::size_t> found;
    std::size_t quietSince = 0;
    bool loud = false;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::abs(mono[i]) > 0.1f) {
            if (!loud && i - quietSince > 480)
                found.push_back(i);
            loud = true;
            quietSince = i;
        } else if (i - quietSince > 480) {
            loud = false;
        }
    }
    return found;
}

void soundToPlayed(benchmark::State& state)
{
    for (auto _ : state) {
        bench::PrivateXvfb xvfb(QSize(640, 480));
        test::LoopbackPair pair;
        auto source = pair.host ? pair.host->addScreenTrack() : nullptr;
        if (!source) {
            state.SkipWithError("no peer link");
            return;
        }
        pair.host->addAudioChannel();
        if (!pair.connect()) {
            state.SkipWithError("the link did not come up (run inside a network namespace)");
            return;
        }
        // The host: its output's sound, encoded and sent; the viewer: decoded and played.
        auto sender = std::make_shared<SoundSender>();
        sender->send = [peer = pair.host](const QByteArray& packet) { peer->sendAudio(packet); };
        SoundPlayer player;
        pair.viewer->setOnAudio([&player](const QByteArray& packet) { player.receive(packet); });
        auto capturer = std::make_shared<ScreenCapturer>(source);
        capturer->onAudio = [sender](const AudioSampleBuffer& buffer) { sender->push(buffer); };
        std::optional<bool> started;
        capturer->start([&](const CaptureResult& result) { started = std::holds_alternative<ScreenGeometry>(result); });
        if (!test::waitFor([&] { return started.has_value(); }, 10000) || !*started) {
            state.SkipWithError("no capture");
            return;
        }

        // Everything the output plays, recorded as any program would: the burst as played, then
        // as the viewer plays it again.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        pa_simple* in = pa_simple_new(nullptr, "Kestrow bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "listen", &spec,
                                      nullptr, nullptr, nullptr);
        pa_simple* out = pa_simple_new(nullptr, "Kestrow bench", PA_STREAM_PLAYBACK, nullptr, "bursts", &spec, nullptr,
                                       nullptr, nullptr);
        if (!in || !out) {
            state.SkipWithError("no sound server (run under scripts/with-services.sh)");
            return;
        }
        std::atomic<bool> stop{false};
        std::thread bursts([&] {
            // 30 ms of 1 kHz every 600 ms; the server's own latency is the same for both hearings.
            std::vector<float> period(48000 * 6 / 10, 0.0f);
            for (std::size_t i = 0; i < 1440; ++i)
                period[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
            while (!stop)
                pa_simple_write(out, period.data(), period.size() * sizeof(float), nullptr);
        });
        std::vector<float> heard(48000 * 12);
        pa_simple_read(in, heard.data(), heard.size() * sizeof(float), nullptr);
        stop = true;
        bursts.join();
        capturer->stop();
        pa_simple_free(in);
        pa_simple_free(out);

        // Onsets alternate: a burst as played, and the same one played again shortly after.
        std::vector<double> latencies;
        const std::vector<std::size_t> starts = onsets(heard);
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            const double gapMs = double(starts[i + 1] - starts[i]) / 48.0;
            if (gapMs < 400) {
                latencies.push_back(gapMs);
                ++i;
            }
        }
        state.counters["sound_median_ms"] = percentile(latencies, 0.5);
        state.counters["sound_p99_ms"] = percentile(latencies, 0.99);
        state.counters["bursts"] = double(latencies.size());
    }
}

BENCHMARK(soundToPlayed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kestrow

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The process starts on the host's cores (x264 counts them for its threads).
    const kestrow::bench::ViewerThreads viewerThreads(qEnvironmentVariable("KESTROW_BENCH_VIEWER_CPUS"));
    benchmark::AddCustomContext("viewer_cpus", viewerThreads.active() ? qgetenv("KESTROW_BENCH_VIEWER_CPUS").toStdString()
                                                                       : std::string("shared with the host"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

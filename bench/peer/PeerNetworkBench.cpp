// The peer link across a real network path: a host process and a viewer process, each in a
// network namespace of its own, joined through a link that bench/peer/run-network.sh makes lossy,
// slow or narrow. They trade descriptions and candidates through two pipes, as signaling would.
// The host pushes numbered 60 Hz test pictures; the viewer checks every picture it is handed
// against what was pushed and prints, for the measured seconds: pictures per second, push →
// decoded median and p99, corrupt pictures shown, the longest gap between pictures and the
// longest time without a correct picture, the retransmissions and key frames the host sent and
// the rate the host's encoder settled on; then the start-up (first push to first picture shown)
// and the corrupt pictures in the warm-up after it.
//
// Usage: kestrow_peer_network_bench host|viewer IN-PIPE OUT-PIPE [WIDTH HEIGHT SECONDS LINK-KBPS]
#include "DesktopPictures.h"
#include "LoopbackPair.h"
#include "core/MainThread.h"
#include "peer/FrameTiming.h"
#include "peer/SendChain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kestrow {
namespace {

constexpr int warmUpSeconds = 2;
constexpr int fps = 60;
constexpr int maxStartUpSeconds = 15;

struct Options {
    bool host = false;
    QString in, out;
    int width = 1920, height = 1080, seconds = 20;
    int linkKbps = 0; // 0: not limited
};

// One JSON object per line each way; what arrives is handed to the main thread.
class Pipe {
public:
    Pipe(const QString& in, const QString& out, std::function<void(const QJsonObject&)> onMessage)
        : onMessage_(std::move(onMessage))
    {
        // Opening a pipe waits for the other end: the host opens its reading end first, the
        // viewer its writing end first, so the two never wait on each other.
        auto openIn = [&] { in_ = std::fopen(in.toLocal8Bit().constData(), "r"); };
        auto openOut = [&] { out_ = std::fopen(out.toLocal8Bit().constData(), "w"); };
        if (in < out) {
            openIn();
            openOut();
        } else {
            openOut();
            openIn();
        }
        if (in_)
            reader_ = std::thread([this] { read(); });
    }
    ~Pipe()
    {
        if (out_)
            std::fclose(out_);
        if (reader_.joinable())
            reader_.detach(); // blocked in a read until the other side closes; the process ends
    }
    bool ok() const { return in_ && out_; }
    void send(const QJsonObject& message)
    {
        const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
        std::fwrite(line.constData(), 1, std::size_t(line.size()), out_);
        std::fflush(out_);
    }

private:
    void read()
    {
        QByteArray line;
        for (int c; (c = std::fgetc(in_)) != EOF;) {
            if (c != '\n') {
                line.append(char(c));
                continue;
            }
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            line.clear();
            postToMain([this, message] { onMessage_(message); });
        }
    }
    std::function<void(const QJsonObject&)> onMessage_;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    std::thread reader_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    *static_cast<std::atomic<std::uint64_t>*>(data) += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

int runHost(const Options& o)
{
    auto peer = Peer::create({}, false);
    if (!peer)
        return 1;
    // Pictures are pushed until the measured seconds after the viewer's first picture are over:
    // the link's encryption may take a few seconds to come up under loss, and that start-up
    // (printed apart) is no freeze of a running picture.
    const int limit = fps * (maxStartUpSeconds + warmUpSeconds + o.seconds + 1);
    std::atomic<int> total{limit};
    std::atomic<int> firstShown{0};
    Pipe pipe(o.in, o.out, [&](const QJsonObject& m) {
        if (m[QStringLiteral("t")] == QLatin1String("first") && !firstShown) {
            firstShown = m[QStringLiteral("n")].toInt();
            total = std::min(limit, firstShown + fps * (warmUpSeconds + o.seconds + 1));
        } else if (m[QStringLiteral("t")] == QLatin1String("answer"))
            peer->acceptAnswer(m[QStringLiteral("sdp")].toString());
        else if (m[QStringLiteral("t")] == QLatin1String("cand"))
            peer->addCandidate(m[QStringLiteral("c")].toObject());
        else if (m[QStringLiteral("t")] == QLatin1String("bye"))
            QCoreApplication::quit();
    });
    if (!pipe.ok())
        return 1;
    bool connected = false;
    peer->onState = [&](LinkState s) { connected = connected || s == LinkState::connected; };
    peer->onLocalCandidate = [&](const QJsonObject& c) { pipe.send({{"t", "cand"}, {"c", c}}); };
    auto source = peer->addScreenTrack();
    if (!source)
        return 1;
    peer->makeOffer([&](std::optional<QString> sdp) { pipe.send({{"t", "offer"}, {"sdp", sdp.value_or("")}}); });
    if (!test::waitFor([&] { return connected; }, 30000)) {
        std::fprintf(stderr, "host: the link did not come up\n");
        return 1;
    }

    SendChain& chain = source->chain();
    std::atomic<std::uint64_t> bytes{0};
    gst::PadRef encoded(gst_element_get_static_pad(chain.encoder.get(), "src"));
    gst_pad_add_probe(encoded.get(), GST_PAD_PROBE_TYPE_BUFFER, countBytes, &bytes, nullptr);

    std::vector<std::atomic<std::int64_t>> pushedAt(std::size_t(limit) + 1);
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        const VideoFrame background = test::desktop(o.width, o.height);
        std::int64_t next = monotonicNs();
        for (int n = 1; n <= total.load(); ++n) {
            VideoFrame frame = test::picture(background, n, std::uint32_t(n));
            pushedAt[std::size_t(n)] = monotonicNs();
            source->pushFrame(frame);
            next += 1'000'000'000 / fps;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, next - monotonicNs())));
        }
        done = true;
    });

    // The encoder's rate every half second: what it was allowed and what it produced.
    QJsonArray rates;
    const std::int64_t start = monotonicNs();
    std::uint64_t lastBytes = 0;
    const std::uint64_t keyFramesBefore = chain.keyFrames;
    const std::uint64_t rtxBefore = chain.retransmissions();
    std::optional<QString> text;
    peer->describeVideo([](QString) {});
    while (!done) {
        test::spin(500);
        if (pushedAt[std::size_t(total.load() - fps / 2)].load() && !text)
            peer->describeVideo([&](QString t) { text = t; });
        const std::uint64_t now = bytes;
        guint allowed = 0;
        if (gst::hasProperty(chain.encoder.get(), "bitrate"))
            g_object_get(chain.encoder.get(), "bitrate", &allowed, nullptr);
        rates.append(QJsonArray{double(monotonicNs() - start) / 1e9, int(allowed), double(now - lastBytes) * 8 / 500});
        lastBytes = now;
    }
    pusher.join();
    QJsonArray pushes;
    for (int n = 0; n <= total.load(); ++n)
        pushes.append(double(pushedAt[std::size_t(n)].load()));
    test::waitFor([&] { return text.has_value(); }, 5000);
    pipe.send({{"t", "report"},
               {"pushed", pushes},
               {"firstShown", firstShown.load()},
               {"keyFrames", double(chain.keyFrames - keyFramesBefore)},
               {"rtx", double(chain.retransmissions() - rtxBefore)},
               {"rates", rates},
               {"text", text.value_or("")}});
    QTimer::singleShot(10000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    peer->close();
    return 0;
}

// Every picture handed to the renderer: when, which, and whether it showed what was pushed.
class Checker final : public VideoFrameSink {
public:
    struct Shown {
        std::uint32_t number;
        std::int64_t at;
        bool correct;
    };
    // `onFirst` hears of the first picture, on the thread that hands it over.
    Checker(VideoFrame background, std::function<void(std::uint32_t)> onFirst)
        : background_(std::move(background)), onFirst_(std::move(onFirst))
    {
    }
    void pushFrame(const VideoFrame& frame) override
    {
        const std::int64_t now = monotonicNs();
        const std::uint32_t n = test::numberIn(frame);
        std::lock_guard lock(mutex_);
        if (n == last_)
            return;
        last_ = n;
        // Pictures are numbered from 1: a 0 is a barcode blurred past reading (a narrow path's
        // first pictures), and taken as the first it made the host measure from picture 0.
        if (!toldFirst_ && n > 0) {
            toldFirst_ = true;
            onFirst_(n);
        }
        shown_.push_back({n, now, test::showsPicture(frame, background_, n)});
        if (!shown_.back().correct)
            dump(frame, n);
    }
    std::vector<Shown> shown()
    {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // With KESTROW_BENCH_DUMP set to a folder, the first corrupt pictures go there as PGM (luma).
    void dump(const VideoFrame& frame, std::uint32_t n)
    {
        static const QByteArray folder = qgetenv("KESTROW_BENCH_DUMP");
        if (folder.isEmpty() || dumped_ >= 40 || shown_.empty() || n <= shown_.front().number + fps * warmUpSeconds)
            return;
        ++dumped_;
        writeLuma(frame, QStringLiteral("%1/corrupt-%2.pgm").arg(QString::fromLocal8Bit(folder)).arg(n));
        writeLuma(test::picture(background_, int(n), n),
                  QStringLiteral("%1/expected-%2.pgm").arg(QString::fromLocal8Bit(folder)).arg(n));
    }
    static void writeLuma(const VideoFrame& frame, const QString& path)
    {
        FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
        if (!f)
            return;
        std::fprintf(f, "P5\n%d %d\n255\n", frame.width, frame.height);
        for (int y = 0; y < frame.height; ++y)
            std::fwrite(frame.planes[0] + std::ptrdiff_t(y) * frame.strides[0], 1, std::size_t(frame.width), f);
        std::fclose(f);
    }
    int dumped_ = 0;
    bool toldFirst_ = false;
    const VideoFrame background_;
    const std::function<void(std::uint32_t)> onFirst_;
    std::mutex mutex_;
    std::uint32_t last_ = ~0u;
    std::vector<Shown> shown_;
};

int runViewer(const Options& o)
{
    auto peer = Peer::create({}, false);
    if (!peer)
        return 1;
    std::optional<QJsonObject> report;
    std::shared_ptr<Pipe> pipe;
    pipe = std::make_shared<Pipe>(o.in, o.out, [&](const QJsonObject& m) {
        const QString t = m[QStringLiteral("t")].toString();
        if (t == QLatin1String("offer"))
            peer->acceptOffer(m[QStringLiteral("sdp")].toString(), [&](std::optional<QString> sdp) {
                pipe->send({{"t", "answer"}, {"sdp", sdp.value_or("")}});
            });
        else if (t == QLatin1String("cand"))
            peer->addCandidate(m[QStringLiteral("c")].toObject());
        else if (t == QLatin1String("report"))
            report = m;
    });
    if (!pipe->ok())
        return 1;
    peer->onLocalCandidate = [&](const QJsonObject& c) { pipe->send({{"t", "cand"}, {"c", c}}); };
    auto checker = std::make_shared<Checker>(test::desktop(o.width, o.height), [&](std::uint32_t n) {
        postToMain([&, n] { pipe->send({{"t", "first"}, {"n", int(n)}}); });
    });
    peer->onVideoTrack = [&](const std::shared_ptr<RemoteVideoTrack>& track) { track->addRenderer(checker); };
    // The statistics text while pictures still flow: the last one before the host's report.
    std::optional<QString> received;
    QTimer texts;
    texts.callOnTimeout([&] { peer->describeVideo([&](QString t) { received = t; }); });
    texts.start(2000);
    if (!test::waitFor([&] { return report.has_value(); },
                       1000 * (o.seconds + warmUpSeconds + maxStartUpSeconds + 60))) {
        std::fprintf(stderr, "viewer: no report from the host\n");
        return 1;
    }
    texts.stop();
    pipe->send({{"t", "bye"}});

    // The measured pictures are those pushed after the warm-up, which begins with the first picture
    // shown; the start-up is the time from the first push to that picture.
    const QJsonArray pushedJson = (*report)[QStringLiteral("pushed")].toArray();
    const std::vector<Checker::Shown> shown = checker->shown();
    const auto firstShown = std::uint32_t((*report)[QStringLiteral("firstShown")].toInt());
    if (shown.empty() || firstShown == 0) {
        std::printf("no picture shown\n");
        return 1;
    }
    const std::uint32_t first = firstShown + fps * warmUpSeconds, last = first + fps * o.seconds - 1;
    if (last >= std::uint32_t(pushedJson.size())) {
        std::printf("start-up took longer than %d s\n", maxStartUpSeconds);
        return 1;
    }
    auto pushedAt = [&](std::uint32_t n) { return std::int64_t(pushedJson[qsizetype(n)].toDouble()); };
    const double startUpMs = double(shown.front().at - pushedAt(1)) / 1e6;
    std::vector<double> latencies;
    int corrupt = 0, corruptInWarmUp = 0;
    std::int64_t lastShown = pushedAt(first), lastCorrect = pushedAt(first);
    double longestGap = 0, longestWithoutCorrect = 0;
    for (const Checker::Shown& s : shown) {
        if (s.number < first && !s.correct)
            ++corruptInWarmUp;
        if (s.number < first || s.number > last)
            continue;
        latencies.push_back(double(s.at - pushedAt(s.number)) / 1e6);
        longestGap = std::max(longestGap, double(s.at - lastShown) / 1e6);
        lastShown = s.at;
        if (s.correct) {
            longestWithoutCorrect = std::max(longestWithoutCorrect, double(s.at - lastCorrect) / 1e6);
            lastCorrect = s.at;
        } else {
            ++corrupt;
        }
    }
    const std::int64_t end = pushedAt(last) + std::int64_t(percentile(latencies, 0.5) * 1e6);
    longestGap = std::max(longestGap, double(end - lastShown) / 1e6);
    longestWithoutCorrect = std::max(longestWithoutCorrect, double(end - lastCorrect) / 1e6);

    // The rate settled on: the median of what the encoder produced once the first 3 s were over,
    // and, on a limited link, when it last went above it.
    std::vector<double> produced;
    double lastOver = 0;
    for (const QJsonValue& v : (*report)[QStringLiteral("rates")].toArray()) {
        const QJsonArray r = v.toArray();
        if (r[0].toDouble() > 3)
            produced.push_back(r[2].toDouble());
        if (o.linkKbps > 0 && r[2].toDouble() > o.linkKbps)
            lastOver = r[0].toDouble();
    }
    std::printf("pictures/s %.1f | median %.1f ms p99 %.1f ms | corrupt shown %d of %zu | longest gap %.0f ms | "
                "longest without a correct picture %.0f ms | retransmissions %d | key frames %d | rate %.0f kbit/s",
                double(latencies.size()) / o.seconds, percentile(latencies, 0.5), percentile(latencies, 0.99),
                corrupt, latencies.size(), longestGap, longestWithoutCorrect,
                (*report)[QStringLiteral("rtx")].toInt(), (*report)[QStringLiteral("keyFrames")].toInt(),
                percentile(produced, 0.5));
    std::printf(" | start-up %.0f ms, then %d corrupt in the warm-up", startUpMs, corruptInWarmUp);
    if (o.linkKbps > 0)
        std::printf(" | last above the link at %.1f s", lastOver);
    // With KESTROW_BENCH_RATES set, the encoder's rate every half second: time, allowed, produced.
    if (!qEnvironmentVariableIsEmpty("KESTROW_BENCH_RATES")) {
        std::printf("\n  rates:");
        for (const QJsonValue& v : (*report)[QStringLiteral("rates")].toArray()) {
            const QJsonArray r = v.toArray();
            std::printf(" %.1f:%d/%.0f", r[0].toDouble(), r[1].toInt(), r[2].toDouble());
        }
    }
    std::printf("\n  host: %s\n  viewer: %s\n", qPrintable((*report)[QStringLiteral("text")].toString()),
                qPrintable(received.value_or("")));
    std::fflush(stdout);
    peer->close();
    return 0;
}

} // namespace
} // namespace kestrow

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: %s host|viewer IN-PIPE OUT-PIPE [WIDTH HEIGHT SECONDS LINK-KBPS]\n", argv[0]);
        return 2;
    }
    kestrow::Options o;
    o.host = args[1] == QLatin1String("host");
    o.in = args[2];
    o.out = args[3];
    if (args.size() >= 7) {
        o.width = args[4].toInt();
        o.height = args[5].toInt();
        o.seconds = args[6].toInt();
    }
    if (args.size() >= 8)
        o.linkKbps = args[7].toInt();
    return o.host ? kestrow::runHost(o) : kestrow::runViewer(o);
}

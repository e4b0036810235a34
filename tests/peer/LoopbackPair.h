#pragma once
// Two peer links in one process, wired to each other as signaling would wire them, and small
// helpers to wait on the event loop and to make and check test pictures.
#include "core/VideoFrame.h"
#include "peer/Peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrow::test {

// Spins the event loop until `done` holds or `timeoutMs` passed; returns `done()`.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

inline void spin(int ms)
{
    waitFor([] { return false; }, ms);
}

// Pushes picture `make(n)`, n = 1, 2, 3…, into `sink` about 60 times a second from a thread of
// its own, as screen capture does, until destroyed.
class NumberedPictures {
public:
    NumberedPictures(std::shared_ptr<VideoFrameSink> sink, std::function<VideoFrame(std::uint32_t)> make)
        : thread_([this, sink = std::move(sink), make = std::move(make)] {
              for (std::uint32_t n = 1; !stop_; ++n) {
                  sink->pushFrame(make(n));
                  std::this_thread::sleep_for(std::chrono::milliseconds(16));
              }
          })
    {
    }
    ~NumberedPictures()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Yuv {
    int y, u, v;
};

// A picture of four flat quadrants.
inline VideoFrame quadrants(PixelFormat format, int width, int height, const std::array<Yuv, 4>& colours)
{
    VideoFrame frame = VideoFrame::allocate(format, width, height);
    auto quadrant = [&](int x, int y) { return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.mutablePlane(0)[y * frame.strides[0] + x] = std::uint8_t(colours[quadrant(x, y)].y);
    for (int y = 0; y < (height + 1) / 2; ++y)
        for (int x = 0; x < (width + 1) / 2; ++x) {
            const Yuv& c = colours[quadrant(2 * x, 2 * y)];
            if (format == PixelFormat::NV12) {
                frame.mutablePlane(1)[y * frame.strides[1] + 2 * x] = std::uint8_t(c.u);
                frame.mutablePlane(1)[y * frame.strides[1] + 2 * x + 1] = std::uint8_t(c.v);
            } else {
                frame.mutablePlane(1)[y * frame.strides[1] + x] = std::uint8_t(c.u);
                frame.mutablePlane(2)[y * frame.strides[2] + x] = std::uint8_t(c.v);
            }
        }
    return frame;
}

// The colour at a point of a decoded (I420) picture.
inline Yuv colourAt(const VideoFrame& f, int x, int y)
{
    return Yuv{f.planes[0][y * f.strides[0] + x], f.planes[1][(y / 2) * f.strides[1] + x / 2],
               f.planes[2][(y / 2) * f.strides[2] + x / 2]};
}

// A renderer that remembers how many pictures it got and the colours of the last one's quadrants.
class QuadrantProbe final : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame& frame) override
    {
        std::lock_guard lock(mutex_);
        ++frames_;
        width_ = frame.width;
        height_ = frame.height;
        formatOk_ = frame.format == PixelFormat::I420;
        for (int q = 0; q < 4; ++q)
            last_[q] = colourAt(frame, (q % 2 ? 3 : 1) * frame.width / 4, (q / 2 ? 3 : 1) * frame.height / 4);
    }
    int frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Whether the last picture shows `expected`, within what lossy coding changes.
    bool shows(const std::array<Yuv, 4>& expected, int width, int height, int tolerance = 12)
    {
        std::lock_guard lock(mutex_);
        if (frames_ == 0 || !formatOk_ || width_ != width || height_ != height)
            return false;
        for (int q = 0; q < 4; ++q)
            if (std::abs(last_[q].y - expected[q].y) > tolerance || std::abs(last_[q].u - expected[q].u) > tolerance
                || std::abs(last_[q].v - expected[q].v) > tolerance)
                return false;
        return true;
    }

private:
    std::mutex mutex_;
    int frames_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool formatOk_ = false;
    std::array<Yuv, 4> last_{};
};

// Host and viewer links with every callback recorded. connect() runs the exchange; remote
// candidates are handed over before the description they belong to, so they must wait for it.
struct LoopbackPair {
    std::shared_ptr<Peer> host;
    std::shared_ptr<Peer> viewer;
    QList<LinkState> hostStates, viewerStates;
    QList<QJsonObject> hostCandidates, viewerCandidates;
    QList<QJsonObject> hostControl, viewerControl;
    int hostControlOpens = 0, viewerControlOpens = 0;
    std::vector<std::shared_ptr<RemoteVideoTrack>> tracks;
    std::mutex audioMutex;
    QList<QByteArray> audio;
    std::atomic<bool> audioOnMain{false};
    QString offer, answer;
    // Called once the early candidates were handed over, before the description they belong to.
    std::function<void()> beforeOfferApplied, beforeAnswerApplied;

    LoopbackPair()
    {
        host = Peer::create({}, false);
        viewer = Peer::create({}, false);
        if (!host || !viewer)
            return;
        host->onState = [this](LinkState s) { hostStates << s; };
        viewer->onState = [this](LinkState s) { viewerStates << s; };
        host->onLocalCandidate = [this](const QJsonObject& c) { hostCandidates << c; };
        viewer->onLocalCandidate = [this](const QJsonObject& c) { viewerCandidates << c; };
        host->onControl = [this](const QJsonObject& m) { hostControl << m; };
        viewer->onControl = [this](const QJsonObject& m) { viewerControl << m; };
        host->onControlOpen = [this] { ++hostControlOpens; };
        viewer->onControlOpen = [this] { ++viewerControlOpens; };
        viewer->onVideoTrack = [this](const std::shared_ptr<RemoteVideoTrack>& t) { tracks.push_back(t); };
        viewer->setOnAudio([this](const QByteArray& packet) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                audioOnMain = true;
            std::lock_guard lock(audioMutex);
            audio << packet;
        });
    }

    ~LoopbackPair()
    {
        if (host)
            host->close();
        if (viewer)
            viewer->close();
    }

    // A completion may still come after a wait gave up: it writes into shared state, never into
    // a caller's stack.
    struct Sdp {
        bool done = false;
        std::optional<QString> text;
    };
    static std::function<void(std::optional<QString>)> into(const std::shared_ptr<Sdp>& sdp)
    {
        return [sdp](std::optional<QString> text) {
            sdp->text = text;
            sdp->done = true;
        };
    }

    bool connect()
    {
        auto madeOffer = std::make_shared<Sdp>();
        host->makeOffer(into(madeOffer));
        if (!waitFor([&] { return madeOffer->done; }) || !madeOffer->text)
            return false;
        offer = *madeOffer->text;
        // Host candidates reach the viewer before the offer does.
        if (!waitFor([&] { return !hostCandidates.isEmpty(); }))
            return false;
        qsizetype hostSent = 0;
        for (; hostSent < hostCandidates.size(); ++hostSent)
            viewer->addCandidate(hostCandidates[hostSent]);
        if (beforeOfferApplied)
            beforeOfferApplied();
        auto madeAnswer = std::make_shared<Sdp>();
        viewer->acceptOffer(offer, into(madeAnswer));
        if (!waitFor([&] { return madeAnswer->done; }) || !madeAnswer->text)
            return false;
        answer = *madeAnswer->text;
        // Viewer candidates reach the host before the answer does.
        if (!waitFor([&] { return !viewerCandidates.isEmpty(); }))
            return false;
        for (const QJsonObject& c : viewerCandidates)
            host->addCandidate(c);
        if (beforeAnswerApplied)
            beforeAnswerApplied();
        host->acceptAnswer(answer);
        // The rest are handed over as they come.
        for (; hostSent < hostCandidates.size(); ++hostSent)
            viewer->addCandidate(hostCandidates[hostSent]);
        host->onLocalCandidate = [this](const QJsonObject& c) { viewer->addCandidate(c); };
        viewer->onLocalCandidate = [this](const QJsonObject& c) { host->addCandidate(c); };
        return waitFor([&] {
            return hostStates.contains(LinkState::connected) && viewerStates.contains(LinkState::connected);
        });
    }

    int audioCount()
    {
        std::lock_guard lock(audioMutex);
        return int(audio.size());
    }
};

} // namespace kestrow::test

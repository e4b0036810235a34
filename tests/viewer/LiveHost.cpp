/*
 * Plays the host's end of a session over a real peer link, with the set-up messages going through
 * the scripted host's signaling. goLive() takes the viewer through connect and auth, then start()
 * sends an offer and deliver() feeds the answer and candidates back. A separate thread pushes
 * pictures until end() sets stop_ and joins it.
 */
#include "LiveHost.h"

#include <QCoreApplication>

namespace kestrow::test {

using namespace std::chrono_literals;

VideoFrame flat(int width, int height, std::uint8_t y)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, width, height);
    std::fill_n(frame.mutablePlane(0), frame.strides[0] * height, y);
    // One fill covers both colour planes, which relies on the second following the first directly
    // in memory. At height 240 that is 2 × 120 rows; 128 is neutral, hence grey.
    std::fill_n(frame.mutablePlane(1), 2 * frame.strides[1] * ((height + 1) / 2), 128);
    return frame;
}

void LiveHost::start(const QString& sid)
{
    // A running pusher has to be joined first, since assigning to a joinable std::thread
    // terminates the program.
    end();
    sid_ = sid;
    peer = Peer::create({}, false);
    ASSERT_TRUE(peer);
    sources.clear();
    sources.push_back(peer->addScreenTrack());
    for (int i = 1; i < displays_; ++i)
        sources.push_back(peer->addDisplayTrack(QStringLiteral("screen%1").arg(i)));
    peer->addAudioChannel();
    // The callbacks are set before the offer is made, so that no early candidate or state is
    // missed.
    peer->onControl = [this](const QJsonObject& m) { control.append(m); };
    peer->onState = [this](LinkState s) { states.append(s); };
    peer->onLocalCandidate = [this](const QJsonObject& c) {
        QJsonObject body = c;
        body["t"] = "ice";
        body["sid"] = sid_;
        host_.signaling.send(host_.viewerId, body);
    };
    peer->makeOffer([this](std::optional<QString> sdp) {
        if (sdp)
            host_.signaling.send(host_.viewerId, QJsonObject{{"t", "offer"}, {"sid", sid_}, {"sdp", *sdp}});
    });
    // end() left this true, and the new thread would quit at once.
    stop_ = false;
    // The thread gets its own list of shared pointers, independent of changes to the public
    // member.
    auto sources = this->sources;
    pusher_ = std::thread([this, sources] {
        std::vector<VideoFrame> frames;
        for (std::size_t i = 0; i < sources.size(); ++i)
            frames.push_back(flat(320 + 160 * int(i), 240, std::uint8_t(60 + 60 * i)));
        while (!stop_) {
            for (std::size_t i = 0; i < sources.size(); ++i)
                sources[i]->pushFrame(frames[i]);
            std::this_thread::sleep_for(30ms);
        }
    });
}

void LiveHost::deliver(const QJsonObject& body)
{
    const QString t = body.value("t").toString();
    // Messages of another session, or those arriving after end(), are dropped.
    if (!peer || body.value("sid").toString() != sid_)
        return;
    if (t == u"answer")
        peer->acceptAnswer(body.value("sdp").toString());
    else if (t == u"ice")
        peer->addCandidate(body);
}

void LiveHost::end()
{
    // The thread is stopped before the peer closes, so no picture is pushed into a closed link.
    // Calling this again, or without a start, does no harm.
    stop_ = true;
    if (pusher_.joinable())
        pusher_.join();
    if (peer)
        peer->close();
    peer.reset();
}

bool LiveHost::gotControl(const QString& t, int from) const
{
    // Passing an earlier control.size() as `from` finds only messages that came after that moment.
    for (qsizetype i = from; i < control.size(); ++i)
        if (control[i].value("t").toString() == t)
            return true;
    return false;
}

void LiveViewerFixture::SetUp()
{
    ViewerFixture::SetUp();
    live = std::make_unique<LiveHost>(*host, displays_);
    host->signaling.onMessage = [this](const QString&, const QByteArray&, const QJsonObject& body) {
        host->inbox.append(body);
        live->deliver(body);
    };
}

void LiveViewerFixture::TearDown()
{
    // LiveHost refers to *host, so it goes before the base fixture is torn down.
    live.reset();
    ViewerFixture::TearDown();
}

void LiveViewerFixture::goLive(std::optional<QByteArray> salt)
{
    const QString sid = next("connect").value("sid").toString();
    challenge(salt);
    ASSERT_FALSE(next("auth").isEmpty());
    live->start(sid);
    ASSERT_TRUE(reaches(ViewerSession::Phase::live));
    // A received message proves that the control channel works, beyond the session's phase.
    ASSERT_TRUE(waitFor([&] { return live->gotControl("caps"); }));
}

void LiveViewerFixture::tick(std::chrono::milliseconds by)
{
    // The clock moves first, so that events handled next see the new time.
    time->clock.advance(by);
    QCoreApplication::processEvents();
}

} // namespace kestrow::test

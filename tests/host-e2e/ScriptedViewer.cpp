/*
 * Plays the viewer's side of a session and records what comes back, so that a test can poll it.
 * connectTo() sends the request; the host's replies then drive the rest through received(), which
 * answers a challenge with a proof and an offer with a new peer link. The link's callbacks fill
 * the public members, and each video track feeds a CentreProbe. Probes lock their values and the
 * audio count is atomic, while the other records have no lock.
 */
#include "ScriptedViewer.h"

#include "core/KestrowCrypto.h"
#include "core/Utf8.h"
#include "peer/RemoteVideoTrack.h"

#include <QJsonArray>

namespace kestrow::test {

// Chroma planes have half the size both ways: a 1280x720 picture is sampled at (640, 360) in Y and
// (320, 180) in U and V. Rows are found by stride, which may exceed the width. Other formats leave
// the last sample and the count untouched.
void CentreProbe::pushFrame(const VideoFrame& frame)
{
    if (!frame.isValid() || frame.format != PixelFormat::I420)
        return;
    const int x = frame.width / 2, y = frame.height / 2;
    std::lock_guard lock(mutex_);
    ++frames_;
    y_ = frame.planes[0][y * frame.strides[0] + x];
    u_ = frame.planes[1][(y / 2) * frame.strides[1] + x / 2];
    v_ = frame.planes[2][(y / 2) * frame.strides[2] + x / 2];
    size_ = QSize(frame.width, frame.height);
}

int CentreProbe::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

bool CentreProbe::centreNear(int y, int u, int v, int tolerance) const
{
    std::lock_guard lock(mutex_);
    // Before the first picture the stored values are all 0, which would match a query near zero;
    // the frame count rules that out.
    return frames_ > 0 && std::abs(y_ - y) <= tolerance && std::abs(u_ - u) <= tolerance && std::abs(v_ - v) <= tolerance;
}

QSize CentreProbe::size() const
{
    std::lock_guard lock(mutex_);
    return size_;
}

ScriptedViewer::ScriptedViewer(const QUrl& server, const QString& accessKey, QString password)
    : identity_(DeviceIdentity::generate())
    , signaling_(identity_, QStringLiteral("Field Laptop"))
    , password_(std::move(password))
{
    // Set before start(), so that no early message goes unheard.
    signaling_.onMessage = [this](const QString& from, const QByteArray& pub, const QJsonObject& body) {
        received(from, pub, body);
    };
    signaling_.start(server, accessKey);
}

ScriptedViewer::~ScriptedViewer()
{
    // The link's callbacks send through signaling_, and peer, declared earlier, would outlive it
    // in member destruction. So the link is closed first, while signaling_ still exists.
    if (peer)
        peer->close();
    signaling_.stop();
}

bool ScriptedViewer::sees(const QString& deviceId) const
{
    const auto& devices = signaling_.devices();
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.id == deviceId; });
}

void ScriptedViewer::connectTo(const QString& hostId, const QString& sid)
{
    // Stored before sending, because received() drops whatever does not match both.
    hostId_ = hostId;
    sid_ = sid;
    signaling_.send(hostId, QJsonObject{{QStringLiteral("t"), QStringLiteral("connect")},
                                        {QStringLiteral("sid"), sid},
                                        {QStringLiteral("name"), QStringLiteral("Field Laptop")},
                                        {QStringLiteral("caps"), QJsonArray{QStringLiteral("displays"), QStringLiteral("audio")}}});
}

void ScriptedViewer::received(const QString& from, const QByteArray& pub, const QJsonObject& body)
{
    if (from != hostId_ || body.value(QStringLiteral("sid")).toString() != sid_)
        return;
    // Kept before it is handled, so types without a branch below are recorded too.
    fromHost.push_back(body);
    const QString t = body.value(QStringLiteral("t")).toString();
    if (t == QLatin1String("challenge")) {
        const auto nonce = decodeBase64(body.value(QStringLiteral("nonce")).toString()).value_or(QByteArray());
        const auto salt = decodeBase64(body.value(QStringLiteral("salt")).toString()).value_or(QByteArray());
        const QByteArray key = crypto::passwordKey(password_, salt);
        // The proof covers the nonce and both sides' public keys, under a key made from the
        // password and salt; the password itself is not sent. A field that fails to decode counts
        // as empty bytes, and the reply still goes out.
        const QByteArray proof = crypto::unattendedProof(key, nonce, identity_.pub(), pub);
        signaling_.send(hostId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")},
                                             {QStringLiteral("sid"), sid_},
                                             {QStringLiteral("proof"), QString::fromLatin1(proof.toBase64())}});
    } else if (t == QLatin1String("offer")) {
        offered(body.value(QStringLiteral("sdp")).toString());
    } else if (t == QLatin1String("ice") && peer) {
        peer->addCandidate(body);
    }
}

void ScriptedViewer::offered(const QString& sdp)
{
    QList<PeerIceServer> ice;
    for (const IceServerInfo& server : signaling_.ice())
        ice.append(PeerIceServer{server.urls, server.username, server.credential});
    peer = Peer::create(ice, false);
    if (!peer)
        return;
    // All callbacks are in place before acceptOffer() sets the link going. Outgoing candidates get
    // the same "t" and "sid" fields that received() looks for in incoming ones.
    peer->onLocalCandidate = [this](const QJsonObject& candidate) {
        QJsonObject body = candidate;
        body[QStringLiteral("t")] = QStringLiteral("ice");
        body[QStringLiteral("sid")] = sid_;
        signaling_.send(hostId_, body);
    };
    peer->onState = [this](LinkState state) { states << state; };
    peer->onControl = [this](const QJsonObject& message) { control.push_back(message); };
    peer->onControlOpen = [this] {
        controlOpen = true;
    };
    peer->onVideoTrack = [this](const std::shared_ptr<RemoteVideoTrack>& track) {
        auto probe = std::make_shared<CentreProbe>();
        // Keyed by track id, so the pictures of "screen" and "screen1" are judged apart.
        probes.insert(track->id(), probe);
        track->addRenderer(probe);
        tracks_ << track;
    };
    peer->setOnAudio([this](const QByteArray&) { ++audioPackets; });
    // Without an answer nothing is sent, and the host gets no reply to its offer.
    peer->acceptOffer(sdp, [this](std::optional<QString> answer) {
        if (answer)
            signaling_.send(hostId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("answer")},
                                                 {QStringLiteral("sid"), sid_},
                                                 {QStringLiteral("sdp"), *answer}});
    });
}

void ScriptedViewer::sendControl(const QJsonObject& message)
{
    // Before the offer has come there is no link and the message is dropped silently, so wait for
    // controlOpen first.
    if (peer)
        peer->send(message);
}

void ScriptedViewer::bye()
{
    // Goes by the signaling server, not the peer link, which stays open here until the destructor.
    signaling_.send(hostId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("sid"), sid_}});
}

std::vector<QJsonObject> ScriptedViewer::controlOf(const QString& t) const
{
    std::vector<QJsonObject> found;
    for (const QJsonObject& m : control)
        if (m.value(QStringLiteral("t")).toString() == t)
            found.push_back(m);
    return found;
}

// Counts since the viewer was made, so waiting for a second "clip" means waiting for a count above
// 1.
int ScriptedViewer::count(const QString& t) const { return int(controlOf(t).size()); }

} // namespace kestrow::test

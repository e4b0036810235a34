#pragma once
// A viewer without a window, built from the project's own signaling client and peer link: it
// asks a host for a session with the unattended password, answers the offer, trades candidates,
// and records what the host sends on every channel.
#include "core/DeviceIdentity.h"
#include "peer/Peer.h"
#include "signaling/SignalingClient.h"

#include <QJsonObject>
#include <QMap>
#include <QSize>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow::test {

// The centre colour of the last picture a track decoded, and how many came.
class CentreProbe final : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame& frame) override;
    int frames() const;
    // Whether the last picture's centre is within `tolerance` of Y, U, V.
    bool centreNear(int y, int u, int v, int tolerance = 16) const;
    QSize size() const;

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    int y_ = 0, u_ = 0, v_ = 0;
    QSize size_;
};

class ScriptedViewer {
public:
    ScriptedViewer(const QUrl& server, const QString& accessKey, QString password);
    ~ScriptedViewer();

    const DeviceIdentity& identity() const { return identity_; }
    SignalingClient& signaling() { return signaling_; }
    bool online() const { return signaling_.state() == SignalingClient::State::online(); }
    bool sees(const QString& deviceId) const;

    // Sends "connect"; the rest of the set-up follows by itself.
    void connectTo(const QString& hostId, const QString& sid);
    void sendControl(const QJsonObject& message);
    void bye();

    // Set-up messages from the host, in order.
    std::vector<QJsonObject> fromHost;
    std::vector<QJsonObject> control;
    std::shared_ptr<Peer> peer;
    QList<LinkState> states;
    QMap<QString, std::shared_ptr<CentreProbe>> probes; // by track id
    std::atomic<int> audioPackets{0};
    bool controlOpen = false;

    std::vector<QJsonObject> controlOf(const QString& t) const;
    int count(const QString& t) const;

private:
    void received(const QString& from, const QByteArray& pub, const QJsonObject& body);
    void offered(const QString& sdp);

    DeviceIdentity identity_;
    SignalingClient signaling_;
    QString password_;
    QString hostId_;
    QString sid_;
    QList<std::shared_ptr<RemoteVideoTrack>> tracks_;
};

} // namespace kestrow::test

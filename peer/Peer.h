#pragma once
#include "IceServers.h"
#include "LinkLiveness.h"
#include "LinkState.h"
#include "RemoteVideoTrack.h"
#include "VideoSource.h"
#include "core/Clock.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrow {

struct PeerLink;

// One WebRTC peer connection between a host and a viewer, on GStreamer's webrtcbin.
//
// The host adds its display tracks and channels and makes the offer; the viewer accepts the offer
// and answers. Both trade candidate objects ({"candidate", "line", "mid"}) through signaling.
// Owners call everything on the main thread (sendAudio: any thread) and receive every callback on
// the main thread in the order the library produced them, except audio packets, which arrive on
// the library's thread. Owners must call close(); after it no callback follows.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    // Nothing when the library refuses to create the connection.
    static std::shared_ptr<Peer> create(const QList<PeerIceServer>& ice, bool relayOnly);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::function<void(const QJsonObject& candidate)> onLocalCandidate;
    std::function<void(LinkState state)> onState;
    std::function<void(const QJsonObject& message)> onControl;
    std::function<void()> onControlOpen;
    // A remote video track, once its first packets arrive (webrtcbin makes the track then).
    std::function<void(const std::shared_ptr<RemoteVideoTrack>& track)> onVideoTrack;
    // Each packet received on the "audio" channel, on the library's thread; must not block.
    void setOnAudio(std::function<void(const QByteArray& packet)> handler);

    // Host: the "screen" track plus the "control" channel.
    std::shared_ptr<VideoSource> addScreenTrack();
    // Host: one more display track with the given id ("screen1", "screen2").
    std::shared_ptr<VideoSource> addDisplayTrack(const QString& id);
    // Host: the "audio" channel (unordered, no retransmissions).
    void addAudioChannel();
    // Any thread. Dropped unless the audio channel is open with less than 64,000 bytes queued.
    void sendAudio(const QByteArray& packet);

    // Host: completion(offer SDP) on the main thread, or nothing when it could not be made.
    void makeOffer(std::function<void(std::optional<QString> sdp)> completion);
    // Viewer: completion(answer SDP) on the main thread, or nothing.
    void acceptOffer(const QString& sdp, std::function<void(std::optional<QString> sdp)> completion);
    // Host: applies the answer, then caps every video sender (bit rate, 60 pictures a second).
    void acceptAnswer(const QString& sdp);
    // A remote candidate object; kept until the remote description is applied.
    void addCandidate(const QJsonObject& candidate);

    bool controlOpen() const;
    // One control message, as compact JSON text; dropped while the channel is missing or not open.
    void send(const QJsonObject& message);
    // Bytes queued on the control channel (0 without one).
    qint64 controlBacklog() const;
    // Runs once; later calls do nothing.
    void close();

    // completion(path text) on the main thread; always completes ("unknown" when nothing is known).
    void describePath(std::function<void(QString text)> completion);
    // completion(video text) on the main thread, unless the Peer is gone by then.
    void describeVideo(std::function<void(QString text)> completion);
    // Latest average jitter-buffer hold in milliseconds per received track id.
    const QHash<QString, double>& bufferMs() const { return bufferMs_; }

    bool haveRemote() const { return haveRemote_; }
    bool isClosed() const { return closed_; }
    // One per added video track, in the order added.
    const std::vector<std::shared_ptr<VideoSource>>& videoSenders() const { return videoSenders_; }

    // The per-sender caps after the answer: kbit/s for a given number of video senders.
    static int maxBitrateKbps(std::size_t senderCount) { return senderCount <= 1 ? 16000 : 10000; }
    static constexpr int maxFramesPerSecond = 60;
    static constexpr std::chrono::seconds livenessInterval{1};

private:
    friend class PeerEvents;
    friend struct PeerTestAccess; // tests: raw channel access
    Peer();
    bool start(const QList<PeerIceServer>& ice, bool relayOnly);
    void remoteReady();
    void capSenders();
    void applyCandidate(const QString& candidate, int line);
    void linkState(LinkState state, bool closedByRemote);
    void checkLiveness();

    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
    std::shared_ptr<PeerLink> link_;
    std::vector<std::shared_ptr<VideoSource>> videoSenders_;
    struct PendingCandidate {
        QString candidate;
        int line = 0;
    };
    QList<PendingCandidate> pendingCandidates_;
    QHash<QString, double> bufferMs_;
    bool haveRemote_ = false;
    bool closed_ = false;
    LivenessWatch liveness_;
    Timer livenessTimer_;
    std::uint64_t receivedSeen_ = 0;
};

} // namespace kestrow

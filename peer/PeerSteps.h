#pragma once
// Internal to the peer link: the pieces of Peer that run on webrtcbin's threads.
#include "Peer.h"
#include "PeerLink.h"

#include <QHash>
#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrow {

template <typename T> class Completion;

// The steps the library's threads hand back to a Peer on the main thread.
class PeerEvents {
public:
    static void remoteReady(Peer& peer) { peer.remoteReady(); }
    static void capSenders(Peer& peer) { peer.capSenders(); }
    // ICE's own view of the link, or the other side closing it.
    static void linkState(Peer& peer, LinkState state, bool closedByRemote = false)
    {
        peer.linkState(state, closedByRemote);
    }
    static void mergeBufferMs(Peer& peer, const QHash<QString, double>& recorded)
    {
        for (auto it = recorded.begin(); it != recorded.end(); ++it)
            peer.bufferMs_.insert(it.key(), it.value());
    }
};

namespace peerlink {

// The user data of every link signal handler.
inline PeerLink& linkOf(gpointer data) { return **static_cast<PeerLinkPtr*>(data); }

// --- offer and answer (PeerNegotiation.cpp)

// One step of an offer/answer exchange, carried through webrtcbin's promises.
struct Exchange {
    PeerLinkPtr link;
    gst::ElementRef webrtc;
    std::shared_ptr<Completion<std::optional<QString>>> done;
    QHash<int, QString> trackByPayloadType; // for the offer's track ids
    QString localSdp;
    QString remoteSdp; // the offer being answered
};

GstPromise* promiseFor(GstPromiseChangeFunc step, Exchange exchange);
// Empty unless the text is a description with at least one media line.
gst::DescriptionRef parseDescription(GstWebRTCSDPType type, const QString& sdp);
// Promise steps: the offer was created / the remote offer or answer was applied.
void offerCreated(GstPromise* promise, gpointer exchange);
void remoteOfferSet(GstPromise* promise, gpointer exchange);
void remoteAnswerSet(GstPromise* promise, gpointer exchange);

// --- data channels (PeerChannels.cpp)

bool isOpen(GstWebRTCDataChannel* channel);
qint64 queuedBytes(GstWebRTCDataChannel* channel);
// Takes a channel (created here or announced by the other side) as "audio" or "control".
void adoptChannel(const PeerLinkPtr& link, GstWebRTCDataChannel* channel);

// --- webrtcbin's own signals (PeerSignals.cpp)

void connectSignals(GstElement* webrtc, GstElement* rtpbin, const PeerLinkPtr& link,
                    std::vector<std::pair<GstElement*, gulong>>& handlers);

// --- link liveness (LinkLiveness.cpp)

// Counts what arrives on every ICE source element inside `webrtc` not counted yet, and makes the
// RTP sessions report every second, so that a live link is never silent for long. Main thread;
// called again as the library adds its elements.
void watchIncoming(GstElement* webrtc, GstElement* rtpbin, PeerLink& link);

} // namespace peerlink
} // namespace kestrow

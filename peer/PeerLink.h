#pragma once
#include "GstHandles.h"
#include "JitterMeter.h"
#include "LinkStats.h"
#include "MessageJoiner.h"
#include "core/MainThread.h"
#include "Peer.h"
#include "ReceiveChain.h"
#include "SdpMessageSize.h"
#include "SendChain.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow {

// What the library's threads reach of a peer link: the channels, the tracks, the statistics
// state. Every signal handler holds it, so it outlives them all; it owns no pipeline, so letting
// go of it on any thread is harmless. Events for the owner go to the main thread through post(),
// which drops them once the Peer is gone or closed.
struct PeerLink {
    std::weak_ptr<Peer> owner;
    std::atomic<bool> closed{false};
    std::atomic<bool> answering{false};
    std::atomic<bool> controlOpenReported{false};
    // Buffers that arrived from the other side, counted on the library's threads.
    std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);

    mutable std::mutex mutex; // guards everything below
    gst::GObjectRef<GstWebRTCDataChannel> control;
    gst::GObjectRef<GstWebRTCDataChannel> audio;
    std::vector<std::pair<gst::GObjectRef<GObject>, gulong>> channelHandlers;
    QHash<QString, QString> remoteTrackIds; // mid → track id, from the remote description
    QStringList localMids;                  // mid per media line of the local description
    std::vector<std::shared_ptr<SendChain>> senders;
    bool videoStarted = false; // the other side reads what is sent: senders added later start at once
    std::vector<std::shared_ptr<ReceiveChain>> receivers;
    QHash<std::uint32_t, std::shared_ptr<JitterMeter>> jitter; // by SSRC

    std::mutex joinerMutex;
    MessageJoiner controlJoiner{maxDataChannelMessage};

    std::mutex audioMutex;
    std::function<void(const QByteArray&)> onAudio;

    VideoStatsText videoStats;

    template <typename F> void post(F&& task)
    {
        postToMain([weak = owner, task = std::forward<F>(task)]() mutable {
            if (auto peer = weak.lock())
                if (!peer->isClosed())
                    task(*peer);
        });
    }
};

using PeerLinkPtr = std::shared_ptr<PeerLink>;

} // namespace kestrow

#include "PeerSteps.h"

// The "control" and "audio" data channels: adopting them, and what arrives on them.
namespace kestrow::peerlink {
namespace {

// The control channel's association needs both ends' encryption up, and ours may be up while
// the other side still waits for our last handshake packet (lost on the way, it is sent again a
// second later): video sent before then never shows. With the link mutex held.
void startVideo(PeerLink& link)
{
    link.videoStarted = true;
    for (const auto& sender : link.senders)
        sender->start();
}

void reportControlOpen(PeerLink& link)
{
    if (!link.controlOpenReported.exchange(true))
        link.post([](Peer& peer) {
            if (peer.onControlOpen)
                peer.onControlOpen();
        });
}

void controlMessage(PeerLink& link, const QByteArray& bytes)
{
    std::optional<QJsonObject> message;
    {
        std::lock_guard lock(link.joinerMutex);
        message = link.controlJoiner.add(bytes);
    }
    if (!message)
        return; // a piece of a longer message, or anything but one JSON object
    link.post([message = std::move(*message)](Peer& peer) {
        if (peer.onControl)
            peer.onControl(message);
    });
}

void audioPacket(PeerLink& link, const QByteArray& bytes)
{
    std::function<void(const QByteArray&)> handler;
    {
        std::lock_guard lock(link.audioMutex);
        handler = link.onAudio;
    }
    if (handler && !link.closed)
        handler(bytes);
}

QByteArray bytesOf(GBytes* data)
{
    gsize size = 0;
    const auto* p = static_cast<const char*>(data ? g_bytes_get_data(data, &size) : nullptr);
    return QByteArray(p, qsizetype(size));
}

void onControlText(GstWebRTCDataChannel*, gchar* text, gpointer data) { controlMessage(linkOf(data), QByteArray(text)); }
void onControlData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) { controlMessage(linkOf(data), bytesOf(bytes)); }
void onControlOpened(GstWebRTCDataChannel*, gpointer data)
{
    PeerLink& link = linkOf(data);
    {
        std::lock_guard lock(link.mutex);
        startVideo(link);
    }
    reportControlOpen(link);
}
// Our own close disconnects this first: only the other side closing it gets here.
void onControlClosed(GstWebRTCDataChannel*, gpointer data)
{
    linkOf(data).post([](Peer& peer) { PeerEvents::linkState(peer, LinkState::closed, true); });
}
void onAudioText(GstWebRTCDataChannel*, gchar* text, gpointer data) { audioPacket(linkOf(data), QByteArray(text)); }
void onAudioData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) { audioPacket(linkOf(data), bytesOf(bytes)); }

} // namespace

bool isOpen(GstWebRTCDataChannel* channel)
{
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

qint64 queuedBytes(GstWebRTCDataChannel* channel)
{
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return qint64(amount);
}

// Takes a channel (created here or announced by the other side) as "audio" or "control".
void adoptChannel(const PeerLinkPtr& link, GstWebRTCDataChannel* channel)
{
    gst::String label;
    g_object_get(channel, "label", label.out(), nullptr);
    const bool isAudio = gst::text(label.get()) == QLatin1String("audio");
    std::lock_guard lock(link->mutex);
    if (link->closed)
        return;
    auto remember = [&](const char* signal, GCallback handler) {
        const gulong id = gst::connect(channel, signal, handler, link);
        link->channelHandlers.emplace_back(gst::addGRef(G_OBJECT(channel)), id);
    };
    if (isAudio) {
        link->audio = gst::addGRef(channel);
        remember("on-message-data", G_CALLBACK(onAudioData));
        remember("on-message-string", G_CALLBACK(onAudioText));
        return;
    }
    link->control = gst::addGRef(channel);
    remember("on-open", G_CALLBACK(onControlOpened));
    remember("on-close", G_CALLBACK(onControlClosed));
    remember("on-message-string", G_CALLBACK(onControlText));
    remember("on-message-data", G_CALLBACK(onControlData));
    if (isOpen(channel)) {
        startVideo(*link);
        reportControlOpen(*link);
    }
}

} // namespace kestrow::peerlink

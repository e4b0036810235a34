#include "Peer.h"

#include "Candidate.h"
#include "Completion.h"
#include "PeerLink.h"
#include "PeerPipeline.h"
#include "PlayoutHoldBack.h"
#include "SdpTracks.h"
#include "SocketBuffers.h"
#include "VideoCodecs.h"
#include "WebrtcStats.h"
#include "core/Clock.h"
#include "core/Log.h"

#include <QJsonDocument>

#include <mutex>

namespace kestrow {

// The steps the library's threads hand back to a Peer on the main thread.
class PeerEvents {
public:
    static void remoteReady(Peer& peer) { peer.remoteReady(); }
    static void capSenders(Peer& peer) { peer.capSenders(); }
    static void mergeBufferMs(Peer& peer, const QHash<QString, double>& recorded)
    {
        for (auto it = recorded.begin(); it != recorded.end(); ++it)
            peer.bufferMs_.insert(it.key(), it.value());
    }
};

namespace {

constexpr const char* streamId = "kestrow";
constexpr qint64 audioQueueLimit = 64000;

// Per-display payload types, far enough apart that the retransmission types webrtcbin picks for
// each never collide with another section's.
int payloadTypeFor(std::size_t index) { return 96 + 6 * int(index); }

LinkState linkStateFromIce(GstWebRTCICEConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return LinkState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return LinkState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return LinkState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return LinkState::closed;
    default: return LinkState::connecting;
    }
}

// The process-wide part: GStreamer itself and the playout hold-back, set up once on first use.
struct Library {
    bool ready = false;
    std::optional<int> holdBackMs;
};

const Library& library()
{
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        gst::Error error;
        lib.ready = gst_init_check(nullptr, nullptr, error.out());
        if (!lib.ready)
            klog(QStringLiteral("peer: GStreamer unavailable: ") + gst::text(error ? error->message : nullptr));
        lib.holdBackMs = processPlayoutHoldBackMs();
    });
    return lib;
}

PeerLink& linkOf(gpointer data) { return **static_cast<PeerLinkPtr*>(data); }

GstBusSyncReply logBusMessage(GstBus*, GstMessage* message, gpointer)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst::Error error;
        gst::String debug;
        gst_message_parse_error(message, error.out(), debug.out());
        klog(QStringLiteral("peer: pipeline error from %1: %2")
                 .arg(gst::text(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))), gst::text(error ? error->message : nullptr)));
    }
    return GST_BUS_DROP;
}

bool promiseFailed(GstPromise* promise, QString* why = nullptr)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        if (why)
            *why = QStringLiteral("no reply");
        return true;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        gst::Error error;
        gst_structure_get(reply, "error", G_TYPE_ERROR, error.out(), nullptr);
        if (why)
            *why = gst::text(error ? error->message : "unknown error");
        return true;
    }
    return false;
}

QString sdpText(const GstWebRTCSessionDescription* description)
{
    gst::String text(gst_sdp_message_as_text(description->sdp));
    return gst::text(text.get());
}

gst::DescriptionRef parseDescription(GstWebRTCSDPType type, const QString& sdp)
{
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message)
        return {};
    // A text without a single media line is not a description of this link.
    if (gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        return {};
    }
    return gst::DescriptionRef(gst_webrtc_session_description_new(type, message));
}

// A step of an offer/answer exchange, carried through webrtcbin's promises.
struct Exchange {
    PeerLinkPtr link;
    gst::ElementRef webrtc;
    std::shared_ptr<Completion<std::optional<QString>>> done;
    QHash<int, QString> trackByPayloadType;
    QString localSdp;
    QString remoteSdp;
};

void releaseExchange(gpointer data) { delete static_cast<Exchange*>(data); }

GstPromise* promiseFor(GstPromiseChangeFunc step, Exchange exchange)
{
    return gst_promise_new_with_change_func(step, new Exchange(std::move(exchange)), releaseExchange);
}

// Sets `sdp` as the local description, then completes with it.
void setLocal(Exchange& ex, GstWebRTCSDPType type, const QString& sdp)
{
    gst::DescriptionRef description = parseDescription(type, sdp);
    if (!description)
        return;
    {
        std::lock_guard lock(ex.link->mutex);
        ex.link->localMids = mediaIds(sdp);
    }
    Exchange next{ex.link, gst::addRef(ex.webrtc.get()), ex.done, {}, sdp, {}};
    GstPromise* promise = promiseFor(
        [](GstPromise* p, gpointer data) {
            auto& ex = *static_cast<Exchange*>(data);
            if (!promiseFailed(p) && !ex.link->closed)
                ex.done->finish(ex.localSdp);
        },
        std::move(next));
    g_signal_emit_by_name(ex.webrtc.get(), "set-local-description", description.get(), promise);
    gst_promise_unref(promise);
}

void offerCreated(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst::DescriptionRef hold(offer);
    if (!offer)
        return;
    // webrtcbin names tracks after its transceivers; the other side needs the display ids.
    setLocal(ex, GST_WEBRTC_SDP_TYPE_OFFER, withTrackIds(sdpText(offer), ex.trackByPayloadType,
                                                         QString::fromLatin1(streamId)));
}

void answerCreated(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    gst::DescriptionRef hold(answer);
    if (answer)
        setLocal(ex, GST_WEBRTC_SDP_TYPE_ANSWER, withOfferedProfileLevelIds(sdpText(answer), ex.remoteSdp));
}

void remoteOfferSet(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    ex.link->post([](Peer& peer) { PeerEvents::remoteReady(peer); });
    GstPromise* next =
        promiseFor(answerCreated, Exchange{ex.link, gst::addRef(ex.webrtc.get()), ex.done, {}, {}, ex.remoteSdp});
    g_signal_emit_by_name(ex.webrtc.get(), "create-answer", nullptr, next);
    gst_promise_unref(next);
}

void remoteAnswerSet(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed)
        return;
    QString why;
    if (promiseFailed(promise, &why)) {
        ex.link->post([why](Peer&) { klog(QStringLiteral("peer: bad answer: ") + why); });
        return;
    }
    ex.link->post([](Peer& peer) {
        PeerEvents::remoteReady(peer);
        PeerEvents::capSenders(peer);
    });
}

// --- channels ---------------------------------------------------------------------------------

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
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return; // anything but one JSON object is dropped
    link.post([message = doc.object()](Peer& peer) {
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
void onControlOpened(GstWebRTCDataChannel*, gpointer data) { reportControlOpen(linkOf(data)); }
void onAudioText(GstWebRTCDataChannel*, gchar* text, gpointer data) { audioPacket(linkOf(data), QByteArray(text)); }
void onAudioData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) { audioPacket(linkOf(data), bytesOf(bytes)); }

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
    remember("on-message-string", G_CALLBACK(onControlText));
    remember("on-message-data", G_CALLBACK(onControlData));
    if (isOpen(channel))
        reportControlOpen(*link);
}

// --- webrtcbin signals --------------------------------------------------------------------------

void onIceCandidate(GstElement*, guint line, gchar* candidate, gpointer data)
{
    PeerLink& link = linkOf(data);
    if (link.closed)
        return;
    QString mid;
    {
        std::lock_guard lock(link.mutex);
        mid = link.localMids.value(qsizetype(line));
    }
    link.post([object = candidateObject(gst::text(candidate), int(line), mid)](Peer& peer) {
        if (peer.onLocalCandidate)
            peer.onLocalCandidate(object);
    });
}

void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    linkOf(data).post([mapped = linkStateFromIce(state)](Peer& peer) {
        if (peer.onState)
            peer.onState(mapped);
    });
}

// Pictures sent before the encryption was up never arrived: start each track with a key frame.
void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        return;
    PeerLink& link = linkOf(data);
    std::lock_guard lock(link.mutex);
    for (const auto& sender : link.senders)
        sender->requestKeyFrame();
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data)
{
    adoptChannel(*static_cast<PeerLinkPtr*>(data), channel);
}

void onNewTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer data)
{
    // Sections of a remote offer: answer with what this side decodes, with retransmission.
    if (!linkOf(data).answering)
        return;
    gst::CapsRef h264(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "H264", nullptr));
    g_object_set(transceiver, "codec-preferences", h264.get(), nullptr);
    if (gst::hasProperty(transceiver, "do-nack"))
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

void discardPad(GstBin* bin, GstPad* pad)
{
    gst::ElementRef sink = gst::makeElement("fakesink");
    if (!sink)
        return;
    g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(bin, sink.get());
    gst_element_sync_state_with_parent(sink.get());
    gst::PadRef target(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_link(pad, target.get());
}

void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const PeerLinkPtr& link = *static_cast<PeerLinkPtr*>(data);
    gst::CapsRef caps(gst_pad_get_current_caps(pad));
    const GstStructure* s = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const QString media = gst::text(s ? gst_structure_get_string(s, "media") : nullptr);
    const QString encoding = gst::text(s ? gst_structure_get_string(s, "encoding-name") : nullptr);
    guint ssrc = 0;
    if (s)
        gst_structure_get_uint(s, "ssrc", &ssrc);
    gst::ObjectRef<GstObject> parent(gst_element_get_parent(webrtc));
    if (link->closed || !parent)
        return;
    if (media != QLatin1String("video") || encoding.compare(QLatin1String("H264"), Qt::CaseInsensitive) != 0) {
        discardPad(GST_BIN(parent.get()), pad);
        return;
    }

    QString mid;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    gst::ObjectRef<GstWebRTCRTPTransceiver> holdTransceiver(transceiver);
    if (transceiver) {
        gst::String value;
        g_object_get(transceiver, "mid", value.out(), nullptr);
        mid = gst::text(value.get());
    }
    QString trackId;
    {
        std::lock_guard lock(link->mutex);
        trackId = link->remoteTrackIds.value(mid, mid);
    }
    auto chain = ReceiveChain::create(webrtc, pad, trackId, mid, ssrc);
    if (!chain) {
        discardPad(GST_BIN(parent.get()), pad);
        return;
    }
    {
        std::lock_guard lock(link->mutex);
        link->receivers.push_back(chain);
    }
    link->post([track = std::make_shared<RemoteVideoTrack>(chain)](Peer& peer) {
        if (peer.onVideoTrack)
            peer.onVideoTrack(track);
    });
}

void onNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data)
{
    PeerLink& link = linkOf(data);
    auto meter = JitterMeter::attach(jitterBuffer);
    std::lock_guard lock(link.mutex);
    link.jitter.insert(ssrc, meter);
}

gst::StructureRef channelOptions(bool ordered, std::optional<int> maxRetransmits)
{
    gst::StructureRef options(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                                gboolean(ordered), nullptr));
    if (maxRetransmits)
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *maxRetransmits, nullptr);
    return options;
}

} // namespace

// --- Peer ---------------------------------------------------------------------------------------

Peer::Peer() : pipeline_(std::make_unique<Pipeline>()), link_(std::make_shared<PeerLink>()) {}

Peer::~Peer() { close(); }

std::shared_ptr<Peer> Peer::create(const QList<PeerIceServer>& ice, bool relayOnly)
{
    if (!library().ready)
        return nullptr;
    std::shared_ptr<Peer> peer(new Peer);
    peer->link_->owner = peer;
    if (!peer->start(ice, relayOnly)) {
        peer->close();
        return nullptr;
    }
    return peer;
}

bool Peer::start(const QList<PeerIceServer>& ice, bool relayOnly)
{
    Pipeline& p = *pipeline_;
    p.pipeline = gst::ElementRef(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    p.webrtc = gst::makeElement("webrtcbin");
    if (!p.pipeline || !p.webrtc) {
        klog(QStringLiteral("peer: webrtcbin is not installed"));
        return false;
    }
    GstElement* webrtc = p.webrtc.get();
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", relayOnly ? "relay" : "all");
    const IceServerUris uris = iceServerUris(ice);
    if (uris.stun)
        g_object_set(webrtc, "stun-server", uris.stun->toUtf8().constData(), nullptr);
    for (const QString& turn : uris.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
    }
    // The receiver holds pictures back no longer than the hold-back allows; without a cap the
    // library's default stays.
    if (const std::optional<int> holdBack = library().holdBackMs)
        g_object_set(webrtc, "latency", guint(*holdBack), nullptr);

    enlargeSelectedSocketBuffers(webrtc);
    gst_bin_add(GST_BIN(p.pipeline.get()), webrtc);
    gst::ObjectRef<GstBus> bus(gst_element_get_bus(p.pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), logBusMessage, nullptr, nullptr);

    auto on = [&](GstElement* target, const char* signal, GCallback handler) {
        p.handlers.emplace_back(target, gst::connect(target, signal, handler, link_));
    };
    on(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate));
    on(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState));
    on(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState));
    on(webrtc, "on-data-channel", G_CALLBACK(onDataChannel));
    on(webrtc, "on-new-transceiver", G_CALLBACK(onNewTransceiver));
    on(webrtc, "pad-added", G_CALLBACK(onPadAdded));
    p.rtpbin = gst::ElementRef(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
    if (p.rtpbin)
        on(p.rtpbin.get(), "new-jitterbuffer", G_CALLBACK(onNewJitterBuffer));

    if (gst_element_set_state(p.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        klog(QStringLiteral("peer: cannot start the connection"));
        return false;
    }
    return true;
}

void Peer::setOnAudio(std::function<void(const QByteArray&)> handler)
{
    std::lock_guard lock(link_->audioMutex);
    link_->onAudio = std::move(handler);
}

std::shared_ptr<VideoSource> Peer::addDisplayTrack(const QString& id)
{
    if (closed_ || !VideoCodecs::shared().canEncode())
        return nullptr;
    auto chain = SendChain::create(GST_BIN(pipeline_->pipeline.get()), pipeline_->webrtc.get(), id,
                                   payloadTypeFor(videoSenders_.size()), maxBitrateKbps(1));
    if (!chain)
        return nullptr;
    {
        std::lock_guard lock(link_->mutex);
        link_->senders.push_back(chain);
    }
    auto source = std::make_shared<VideoSource>(chain);
    videoSenders_.push_back(source);
    return source;
}

std::shared_ptr<VideoSource> Peer::addScreenTrack()
{
    auto source = addDisplayTrack(QStringLiteral("screen"));
    if (closed_)
        return source;
    gst::StructureRef options = channelOptions(true, std::nullopt);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-data-channel", "control", options.get(), &channel);
    gst::GObjectRef<GstWebRTCDataChannel> hold(channel);
    if (channel)
        adoptChannel(link_, channel);
    return source;
}

void Peer::addAudioChannel()
{
    if (closed_)
        return;
    gst::StructureRef options = channelOptions(false, 0);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-data-channel", "audio", options.get(), &channel);
    gst::GObjectRef<GstWebRTCDataChannel> hold(channel);
    if (channel)
        adoptChannel(link_, channel);
}

void Peer::sendAudio(const QByteArray& packet)
{
    gst::GObjectRef<GstWebRTCDataChannel> channel;
    {
        std::lock_guard lock(link_->mutex);
        if (link_->closed || !link_->audio)
            return;
        channel = gst::addGRef(link_->audio.get());
    }
    if (!isOpen(channel.get()) || queuedBytes(channel.get()) >= audioQueueLimit)
        return;
    GBytes* bytes = g_bytes_new(packet.constData(), gsize(packet.size()));
    gst_webrtc_data_channel_send_data(channel.get(), bytes);
    g_bytes_unref(bytes);
}

void Peer::makeOffer(std::function<void(std::optional<QString>)> completion)
{
    auto done = Completion<std::optional<QString>>::make(std::move(completion), std::nullopt);
    if (closed_)
        return;
    Exchange ex{link_, gst::addRef(pipeline_->webrtc.get()), done, {}, {}, {}};
    {
        std::lock_guard lock(link_->mutex);
        for (const auto& sender : link_->senders)
            ex.trackByPayloadType.insert(sender->payloadType, sender->trackId);
    }
    GstPromise* promise = promiseFor(offerCreated, std::move(ex));
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-offer", nullptr, promise);
    gst_promise_unref(promise);
}

void Peer::acceptOffer(const QString& sdp, std::function<void(std::optional<QString>)> completion)
{
    auto done = Completion<std::optional<QString>>::make(std::move(completion), std::nullopt);
    if (closed_)
        return;
    gst::DescriptionRef offer = parseDescription(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (!offer)
        return;
    {
        std::lock_guard lock(link_->mutex);
        link_->remoteTrackIds = trackIdsByMid(sdp);
    }
    link_->answering = true;
    GstPromise* promise =
        promiseFor(remoteOfferSet, Exchange{link_, gst::addRef(pipeline_->webrtc.get()), done, {}, {}, sdp});
    g_signal_emit_by_name(pipeline_->webrtc.get(), "set-remote-description", offer.get(), promise);
    gst_promise_unref(promise);
}

void Peer::acceptAnswer(const QString& sdp)
{
    if (closed_)
        return;
    gst::DescriptionRef answer = parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    if (!answer) {
        klog(QStringLiteral("peer: bad answer: the description could not be read"));
        return;
    }
    {
        std::lock_guard lock(link_->mutex);
        link_->remoteTrackIds = trackIdsByMid(sdp);
    }
    GstPromise* promise =
        promiseFor(remoteAnswerSet, Exchange{link_, gst::addRef(pipeline_->webrtc.get()), nullptr, {}, {}, {}});
    g_signal_emit_by_name(pipeline_->webrtc.get(), "set-remote-description", answer.get(), promise);
    gst_promise_unref(promise);
}

void Peer::remoteReady()
{
    haveRemote_ = true;
    const QList<PendingCandidate> pending = std::exchange(pendingCandidates_, {});
    for (const PendingCandidate& c : pending)
        applyCandidate(c.candidate, c.line);
}

void Peer::capSenders()
{
    // Under constraint the frame rate gives way, never the picture size: the encoder is not
    // allowed to scale, so only its bit rate and the picture rate are capped.
    const int kbps = maxBitrateKbps(videoSenders_.size());
    for (const auto& sender : videoSenders_)
        sender->chain().setLimits(kbps, maxFramesPerSecond);
}

void Peer::applyCandidate(const QString& candidate, int line)
{
    g_signal_emit_by_name(pipeline_->webrtc.get(), "add-ice-candidate", guint(std::max(line, 0)),
                          candidate.toUtf8().constData());
}

void Peer::addCandidate(const QJsonObject& object)
{
    const std::optional<IceCandidate> candidate = candidateFromObject(object);
    if (!candidate || closed_)
        return;
    if (haveRemote_)
        applyCandidate(candidate->candidate, candidate->line);
    else
        pendingCandidates_.append(PendingCandidate{candidate->candidate, candidate->line});
}

bool Peer::controlOpen() const
{
    std::lock_guard lock(link_->mutex);
    return link_->control && isOpen(link_->control.get());
}

void Peer::send(const QJsonObject& message)
{
    gst::GObjectRef<GstWebRTCDataChannel> channel;
    {
        std::lock_guard lock(link_->mutex);
        if (closed_ || !link_->control || !isOpen(link_->control.get()))
            return;
        channel = gst::addGRef(link_->control.get());
    }
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    gst_webrtc_data_channel_send_string(channel.get(), text.constData());
}

qint64 Peer::controlBacklog() const
{
    std::lock_guard lock(link_->mutex);
    return link_->control ? queuedBytes(link_->control.get()) : 0;
}

void Peer::close()
{
    if (closed_)
        return;
    closed_ = true;
    link_->closed = true;
    // Delegates first (channels, then the connection), so nothing is reported from here on.
    std::vector<std::pair<gst::GObjectRef<GObject>, gulong>> channelHandlers;
    gst::GObjectRef<GstWebRTCDataChannel> control;
    gst::GObjectRef<GstWebRTCDataChannel> audio;
    {
        std::lock_guard lock(link_->mutex);
        channelHandlers = std::move(link_->channelHandlers);
        link_->channelHandlers.clear();
        control = std::move(link_->control);
        audio = std::move(link_->audio);
    }
    for (auto& [object, id] : channelHandlers)
        g_signal_handler_disconnect(object.get(), id);
    for (GstWebRTCDataChannel* channel : {control.get(), audio.get()})
        if (channel)
            gst_webrtc_data_channel_close(channel);
    for (auto [object, id] : pipeline_->handlers)
        g_signal_handler_disconnect(object, id);
    pipeline_->handlers.clear();
    for (const auto& sender : videoSenders_)
        sender->chain().stopped = true;
    if (pipeline_->pipeline)
        gst_element_set_state(pipeline_->pipeline.get(), GST_STATE_NULL);
}

void Peer::describePath(std::function<void(QString)> completion)
{
    auto done = Completion<QString>::make(std::move(completion), QStringLiteral("unknown"));
    if (closed_)
        return;
    struct Ask {
        PeerLinkPtr link;
        std::shared_ptr<Completion<QString>> done;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto& ask = *static_cast<Ask*>(data);
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED || !gst_promise_get_reply(p))
                return;
            ask.done->finish(describePathText(statsReportFrom(gst_promise_get_reply(p), *ask.link)));
        },
        new Ask{link_, done}, [](gpointer data) { delete static_cast<Ask*>(data); });
    g_signal_emit_by_name(pipeline_->webrtc.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void Peer::describeVideo(std::function<void(QString)> completion)
{
    if (closed_)
        return;
    struct Ask {
        PeerLinkPtr link;
        std::function<void(QString)> completion;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto& ask = *static_cast<Ask*>(data);
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED || !gst_promise_get_reply(p))
                return;
            const StatsReport report = statsReportFrom(gst_promise_get_reply(p), *ask.link);
            VideoStatsText::Result result =
                ask.link->videoStats.describe(report, double(Clock::current().monotonicMs()) / 1000);
            ask.link->post([result = std::move(result), completion = ask.completion](Peer& peer) {
                PeerEvents::mergeBufferMs(peer, result.bufferMs);
                if (completion)
                    completion(result.text);
            });
        },
        new Ask{link_, std::move(completion)}, [](gpointer data) { delete static_cast<Ask*>(data); });
    g_signal_emit_by_name(pipeline_->webrtc.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

} // namespace kestrow

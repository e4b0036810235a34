#include "PeerSteps.h"

#include "Candidate.h"
#include "core/Log.h"

#include <gst/rtp/gstrtcpbuffer.h>

// What webrtcbin and its RTP bin report from their own threads.
namespace kestrow::peerlink {
namespace {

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
    linkOf(data).post([mapped = linkStateFromIce(state)](Peer& peer) { PeerEvents::linkState(peer, mapped); });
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

// The retransmission sender keeps 100 packets by default: less than one key frame, so a request
// for a packet of a key frame came too late. It keeps a second's worth instead.
void keepRetransmissionHistory(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtprtxsend")) {
        g_object_set(element, "max-size-packets", guint(0), "max-size-time", guint(1000), nullptr);
        return;
    }
    // webrtcbin hands the RTP bin a ready-made bin around it.
    if (!GST_IS_BIN(element))
        return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        keepRetransmissionHistory(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) { keepRetransmissionHistory(element); }

// The round trip a report block tells, from when our sender report it answers left (its middle
// 32 bits of NTP time; the RTP session stamps reports with the real-time clock) and how long the
// receiver held it.
std::optional<double> roundTripMs(guint32 lastSenderReport, guint32 delaySinceIt)
{
    if (lastSenderReport == 0)
        return std::nullopt;
    constexpr std::int64_t ntpEpochOffsetSeconds = 2'208'988'800; // 1900 to 1970
    const std::int64_t us = g_get_real_time();
    const auto seconds = std::uint64_t(us / 1'000'000 + ntpEpochOffsetSeconds);
    const auto fraction = std::uint64_t(us % 1'000'000) * 65536 / 1'000'000;
    const auto now = guint32(((seconds & 0xffff) << 16) | fraction);
    const guint32 roundTrip = now - lastSenderReport - delaySinceIt;
    if (roundTrip > 0x7fffffff)
        return std::nullopt;
    return double(roundTrip) * 1000 / 65536;
}

// RTCP from the receiver: each report block about one of our video streams goes to that sender's
// rate control.
void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data)
{
    PeerLink& link = linkOf(data);
    if (link.closed)
        return;
    struct Block {
        guint32 ssrc;
        double lost;
        double roundTripMs;
    };
    std::vector<Block> blocks;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR)
            continue;
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            if (const std::optional<double> rtt = roundTripMs(lsr, dlsr))
                blocks.push_back({ssrc, double(fraction) / 256, *rtt});
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    if (blocks.empty())
        return;
    std::vector<std::shared_ptr<SendChain>> senders;
    {
        std::lock_guard lock(link.mutex);
        senders = link.senders;
    }
    for (const Block& block : blocks)
        for (const auto& sender : senders)
            if (sender->ssrc() == block.ssrc)
                sender->receiverReport(block.lost, block.roundTripMs);
}

// Retransmission requests and key-frame requests travel in RTCP. Its interval follows from the
// bandwidth RTCP may take, by default a few hundred milliseconds (an early report may go out only
// once per interval): far too late for a packet the jitter buffer waits for. RTCP gets a fixed
// budget instead (bytes per second, each way), which brings the interval down to 20–30 ms; a
// request goes out at once, and one more at least 10 ms after the last. A new sender is accepted from its first packet: the retransmission
// stream carries one packet per loss, and holding its first one until a second came held the
// first retransmission back until the next loss.
constexpr int rtcpBytesPerSecond = 40000;
constexpr guint64 rtcpMinIntervalNs = 10 * GST_MSECOND;

// A moment after the link is up, the session's minimum report interval is set back to a second
// from within GStreamer: regular reports (the rate control's input, and the carrier of every
// request that may not go early) then came a second apart, too late for a retransmission and
// for a narrow path. It is kept at ours.
void keepMinInterval(GObject* session, GParamSpec*, gpointer)
{
    guint64 interval = 0;
    g_object_get(session, "rtcp-min-interval", &interval, nullptr);
    if (interval != rtcpMinIntervalNs)
        g_object_set(session, "rtcp-min-interval", rtcpMinIntervalNs, nullptr);
}

void onNewSsrc(GstElement* rtpbin, guint session, guint, gpointer data)
{
    GstElement* element = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", session, &element);
    gst::ElementRef hold(element);
    if (!element)
        return;
    g_object_set(element, "rtcp-min-interval", rtcpMinIntervalNs, "rtcp-rr-bandwidth", rtcpBytesPerSecond,
                 "rtcp-rs-bandwidth", rtcpBytesPerSecond, "probation", guint(0), nullptr);
    // The receiver's reports are read once per session, for the rate control.
    GObject* internal = nullptr;
    g_object_get(element, "internal-session", &internal, nullptr);
    gst::GObjectRef<GObject> holdInternal(internal);
    if (internal && !g_object_get_data(internal, "kestrow-reports")) {
        g_object_set_data(internal, "kestrow-reports", internal);
        gst::connect(internal, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), *static_cast<PeerLinkPtr*>(data));
        g_signal_connect(internal, "notify::rtcp-min-interval", G_CALLBACK(keepMinInterval), nullptr);
    }
}

void onNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data)
{
    PeerLink& link = linkOf(data);
    auto meter = JitterMeter::attach(jitterBuffer);
    std::lock_guard lock(link.mutex);
    link.jitter.insert(ssrc, meter);
}

} // namespace

void connectSignals(GstElement* webrtc, GstElement* rtpbin, const PeerLinkPtr& link,
                    std::vector<std::pair<GstElement*, gulong>>& handlers)
{
    auto on = [&](GstElement* target, const char* signal, GCallback handler) {
        handlers.emplace_back(target, gst::connect(target, signal, handler, link));
    };
    on(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate));
    on(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState));
    on(webrtc, "on-data-channel", G_CALLBACK(onDataChannel));
    on(webrtc, "on-new-transceiver", G_CALLBACK(onNewTransceiver));
    on(webrtc, "pad-added", G_CALLBACK(onPadAdded));
    on(webrtc, "deep-element-added", G_CALLBACK(onElementAdded));
    if (rtpbin) {
        on(rtpbin, "new-jitterbuffer", G_CALLBACK(onNewJitterBuffer));
        on(rtpbin, "on-new-ssrc", G_CALLBACK(onNewSsrc));
    }
}

} // namespace kestrow::peerlink

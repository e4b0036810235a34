#include "SendChain.h"

#include "VideoCodecs.h"
#include "VideoSource.h"
#include "core/Log.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

namespace kestrow {
namespace {

struct PlaneLayout {
    gsize sizes[3] = {0, 0, 0};
    int count = 0;
};

PlaneLayout layoutOf(const VideoFrame& frame)
{
    PlaneLayout layout;
    layout.count = frame.planeCount();
    const int chromaRows = (frame.height + 1) / 2;
    layout.sizes[0] = gsize(frame.strides[0]) * gsize(frame.height);
    for (int i = 1; i < layout.count; ++i)
        layout.sizes[i] = gsize(frame.strides[i]) * gsize(chromaRows);
    return layout;
}

void releaseStorage(gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); }

gpointer holdStorage(const VideoFrame& frame) { return new std::shared_ptr<const void>(frame.storage); }

// The payloader derives the levels it accepts from the profile-level-id the section advertises
// (level 3.1), but the encoder runs at level 5.2: its caps queries are answered here with the
// section's caps less that field…
GstPadProbeReturn answerCapsQuery(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
        return GST_PAD_PROBE_OK;
    gst::CapsRef caps(gst_caps_copy(static_cast<GstCaps*>(data)));
    gst_structure_remove_field(gst_caps_get_structure(caps.get(), 0), "profile-level-id");
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    if (filter)
        caps.reset(gst_caps_intersect_full(filter, caps.get(), GST_CAPS_INTERSECT_FIRST));
    gst_query_set_caps_result(query, caps.get());
    return GST_PAD_PROBE_HANDLED;
}

// …and the stream's caps say what the section advertises.
GstPadProbeReturn advertisedCaps(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    gst::CapsRef fixed(gst_caps_copy(caps));
    GstStructure* out = gst_caps_get_structure(fixed.get(), 0);
    gst_structure_foreach(
        gst_caps_get_structure(static_cast<GstCaps*>(data), 0),
        [](GQuark field, const GValue* value, gpointer target) -> gboolean {
            gst_structure_id_set_value(static_cast<GstStructure*>(target), field, value);
            return TRUE;
        },
        out);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(fixed.get());
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn countEncoded(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    if (auto chain = static_cast<std::weak_ptr<SendChain>*>(data)->lock()) {
        chain->encoded.note(monotonicNs());
        chain->encodedBytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
            ++chain->keyFrames;
            chain->lastKeyFrameBytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        }
    }
    return GST_PAD_PROBE_OK;
}

void releaseWeakChain(gpointer data) { delete static_cast<std::weak_ptr<SendChain>*>(data); }

// A receiver asks again for as long as its picture stays broken; one key frame per interval
// answers them all, where one per request would flood a lossy link with key frames.
constexpr std::int64_t keyFrameIntervalNs = 200'000'000;

constexpr std::int64_t startUpAfterFirstReportMs = 1000;

// On a narrow path a key frame takes a while to cross, and the next one asked for meanwhile would
// meet it in the path's queue, overflow it and break both: a new key frame comes only once the
// last one had its own sending time at the allowed rate.
std::int64_t keyFrameSpacingNs(const SendChain& chain)
{
    const int kbps = chain.allowedKbps.load();
    if (kbps <= 0)
        return keyFrameIntervalNs;
    const std::int64_t sendingNs = std::int64_t(chain.lastKeyFrameBytes.load()) * 8 * 1'000'000 / kbps;
    return std::max(keyFrameIntervalNs, sendingNs);
}

GstPadProbeReturn limitKeyFrameRequests(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    const auto chain = static_cast<std::weak_ptr<SendChain>*>(data)->lock();
    if (!chain)
        return GST_PAD_PROBE_OK;
    const std::int64_t now = monotonicNs();
    std::int64_t last = chain->lastKeyFrameRequestNs.load();
    if (last != 0 && now - last < keyFrameSpacingNs(*chain))
        return GST_PAD_PROBE_DROP;
    if (!chain->lastKeyFrameRequestNs.compare_exchange_strong(last, now))
        return GST_PAD_PROBE_DROP;
    ++chain->keyFrameRequests;
    return GST_PAD_PROBE_OK;
}

} // namespace

GstBuffer* wrapVideoFrame(const VideoFrame& frame)
{
    if (!frame.isValid() || !frame.storage)
        return nullptr;
    const PlaneLayout layout = layoutOf(frame);
    for (int i = 0; i < layout.count; ++i)
        if (!frame.planes[i] || frame.strides[i] <= 0)
            return nullptr;

    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {0};
    bool packed = true;
    gsize total = 0;
    for (int i = 0; i < layout.count; ++i) {
        offsets[i] = total;
        strides[i] = frame.strides[i];
        if (frame.planes[i] != frame.planes[0] + total)
            packed = false;
        total += layout.sizes[i];
    }

    GstBuffer* buffer = nullptr;
    auto* base = const_cast<std::uint8_t*>(frame.planes[0]);
    if (packed) {
        // The planes follow each other in one block: one memory over exactly those bytes.
        buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, base, total, 0, total,
                                             holdStorage(frame), releaseStorage);
    } else {
        // Planes elsewhere: one memory per plane, each holding the storage.
        buffer = gst_buffer_new();
        for (int i = 0; i < layout.count; ++i) {
            auto* plane = const_cast<std::uint8_t*>(frame.planes[i]);
            gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, plane,
                                                                    layout.sizes[i], 0, layout.sizes[i],
                                                                    holdStorage(frame), releaseStorage));
        }
    }
    const GstVideoFormat format = frame.format == PixelFormat::NV12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420;
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, guint(frame.width),
                                   guint(frame.height), guint(layout.count), offsets, strides);
    return buffer;
}

std::shared_ptr<SendChain> SendChain::create(GstBin* pipeline, GstElement* webrtc, const QString& trackId,
                                             int payloadType, int maxBitrateKbps)
{
    auto chain = std::make_shared<SendChain>();
    chain->trackId = trackId;
    chain->payloadType = payloadType;
    chain->maxBitrateKbps = maxBitrateKbps;
    chain->rate = SendRateControl(maxBitrateKbps);
    const VideoCodecs& codecs = VideoCodecs::shared();

    chain->appsrc = gst::makeElement("appsrc");
    chain->encoder = codecs.createEncoder(maxBitrateKbps);
    gst::ElementRef filter = gst::makeElement("capsfilter");
    chain->payloader = gst::makeElement("rtph264pay");
    if (!chain->appsrc || !chain->encoder || !filter || !chain->payloader) {
        klog(QStringLiteral("peer: cannot build the video sender (missing GStreamer elements)"));
        return nullptr;
    }
    {
        std::lock_guard lock(chain->rateMutex);
        chain->applyRate(); // the rate to start with
    }

    g_object_set(chain->appsrc.get(), "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
                 "block", FALSE, nullptr);
    // Only the newest pictures matter: when the encoder falls behind, older ones are dropped.
    if (gst::hasProperty(chain->appsrc.get(), "max-buffers"))
        g_object_set(chain->appsrc.get(), "max-buffers", guint64(2), nullptr);
    if (gst::hasProperty(chain->appsrc.get(), "leaky-type"))
        gst_util_set_object_arg(G_OBJECT(chain->appsrc.get()), "leaky-type", "downstream");
    gst::CapsRef h264 = codecs.encoderOutputCaps(QString::fromLatin1(offeredProfileLevelId));
    g_object_set(filter.get(), "caps", h264.get(), nullptr);
    // A fixed SSRC, written into the offer, lets the receiver tell the tracks apart.
    chain->ssrcValue = g_random_int_range(1, G_MAXINT32);
    g_object_set(chain->payloader.get(), "pt", guint(payloadType), "ssrc", guint(chain->ssrcValue),
                 "config-interval", codecs.payloaderConfigInterval(), "mtu", guint(1200), nullptr);
    if (gst::hasProperty(chain->payloader.get(), "aggregate-mode"))
        gst_util_set_object_arg(G_OBJECT(chain->payloader.get()), "aggregate-mode", "zero-latency");

    gst::PadRef paySrc(gst_element_get_static_pad(chain->payloader.get(), "src"));
    gst::CapsRef section = chain->sectionCaps();
    gst_pad_add_probe(paySrc.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                      answerCapsQuery, gst_caps_ref(section.get()), GDestroyNotify(gst_caps_unref));
    gst_pad_add_probe(paySrc.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, advertisedCaps, gst_caps_ref(section.get()),
                      GDestroyNotify(gst_caps_unref));
    gst::PadRef encSrc(gst_element_get_static_pad(chain->encoder.get(), "src"));
    gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_BUFFER, countEncoded, new std::weak_ptr<SendChain>(chain),
                      releaseWeakChain);
    gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, limitKeyFrameRequests,
                      new std::weak_ptr<SendChain>(chain), releaseWeakChain);

    gst_bin_add_many(pipeline, chain->appsrc.get(), chain->encoder.get(), filter.get(), chain->payloader.get(),
                     nullptr);
    if (!gst_element_link_many(chain->appsrc.get(), chain->encoder.get(), filter.get(), chain->payloader.get(),
                               nullptr)) {
        klog(QStringLiteral("peer: cannot link the video sender"));
        return nullptr;
    }

    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    gst::PadRef sink(gst_element_request_pad(webrtc, templ, nullptr, nullptr));
    if (!sink || gst_pad_link(paySrc.get(), sink.get()) != GST_PAD_LINK_OK) {
        klog(QStringLiteral("peer: cannot attach the video sender to the connection"));
        return nullptr;
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    chain->transceiver = gst::ObjectRef<GstWebRTCRTPTransceiver>(transceiver);
    if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     section.get(), nullptr);
        if (gst::hasProperty(transceiver, "do-nack"))
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
    }

    for (GstElement* e : {chain->payloader.get(), filter.get(), chain->encoder.get(), chain->appsrc.get()})
        gst_element_sync_state_with_parent(e);
    return chain;
}

void SendChain::push(const VideoFrame& frame)
{
    if (stopped.load(std::memory_order_relaxed) || !frame.isValid())
        return;
    const std::int64_t now = monotonicNs();
    captured.note(now);
    if (!flowing.load(std::memory_order_acquire) || !limiter.admit(now))
        return;
    GstBuffer* buffer = wrapVideoFrame(frame);
    if (!buffer)
        return;
    std::lock_guard lock(formatMutex);
    if (frame.format != format || frame.width != width || frame.height != height) {
        format = frame.format;
        width = frame.width;
        height = frame.height;
        gst::CapsRef caps(gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, format == PixelFormat::NV12 ? "NV12" : "I420", "width",
            G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, streamFramesPerSecond, 1,
            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
        gst_app_src_set_caps(GST_APP_SRC(appsrc.get()), caps.get());
        sentWidth = width;
        sentHeight = height;
    }
    gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
}

void SendChain::setLimits(int kbps, int fps)
{
    maxBitrateKbps = kbps;
    std::lock_guard lock(rateMutex);
    rate.setMaxKbps(kbps);
    maxFps = fps;
    applyRate();
}

void SendChain::receiverReport(double fractionLost, double roundTripMs)
{
    ++reports;
    std::lock_guard lock(rateMutex);
    const std::int64_t nowMs = monotonicNs() / 1'000'000;
    // Reports come once the receiver has the stream; a second later its first key frames are
    // through, and pictures get their usual share of the rate.
    if (firstReportMs == 0)
        firstReportMs = nowMs;
    if (!startedUp && nowMs - firstReportMs >= startUpAfterFirstReportMs) {
        startedUp = true;
        VideoCodecs::shared().endStartUp(encoder.get());
    }
    const std::optional<int> changed = rate.report({nowMs, fractionLost, roundTripMs, encodedBytes.load()});
    if (changed)
        applyRate();
}

void SendChain::applyRate()
{
    const int kbps = rate.targetKbps();
    const int fps = maxFps > 0 ? std::min(maxFps, rate.maxFps()) : rate.maxFps();
    // The encoder shares its rate among the pictures the stream's caps promise; when fewer come,
    // each may take a larger share.
    const int pictures = std::clamp(fps, 1, streamFramesPerSecond);
    const int encoderKbps = int(std::int64_t(kbps) * streamFramesPerSecond / pictures);
    allowedKbps = kbps;
    if (encoderKbps != encoderBitrateKbps) {
        encoderBitrateKbps = encoderKbps;
        VideoCodecs::shared().setMaxBitrate(encoder.get(), encoderKbps);
    }
    limiter.setMaxFps(fps);
}

void SendChain::start()
{
    // An encoder fed before the receiver could read drains its rate budget on pictures nobody
    // sees, and the key frame the receiver then asks for comes out as blurred blocks: after a
    // start-up of a few seconds under loss, the first seconds of pictures were unreadable.
    if (flowing.exchange(true, std::memory_order_acq_rel))
        return;
    // The first picture encoded is a key frame: it answers the receiver's first requests too.
    lastKeyFrameRequestNs = monotonicNs();
}

void SendChain::requestKeyFrame()
{
    gst::PadRef src(gst_element_get_static_pad(encoder.get(), "src"));
    if (src)
        gst_pad_send_event(src.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

std::uint64_t SendChain::retransmissions() const
{
    gst::ObjectRef<GstObject> parent(gst_element_get_parent(payloader.get()));
    if (!parent || !GST_IS_BIN(parent.get()))
        return 0;
    std::uint64_t total = 0;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(parent.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtprtxsend")) {
            guint sent = 0;
            g_object_get(element, "num-rtx-packets", &sent, nullptr);
            total += sent;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return total;
}

gst::CapsRef SendChain::sectionCaps() const
{
    gst::CapsRef caps = VideoCodecs::rtpCaps(payloadType);
    gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, guint(ssrcValue), nullptr);
    return caps;
}

QString SendChain::mid() const
{
    if (!transceiver)
        return {};
    gst::String mid;
    g_object_get(transceiver.get(), "mid", mid.out(), nullptr);
    return gst::text(mid.get());
}

VideoSource::VideoSource(std::shared_ptr<SendChain> chain) : chain_(std::move(chain)) {}
VideoSource::~VideoSource() = default;
void VideoSource::pushFrame(const VideoFrame& frame) { chain_->push(frame); }
QString VideoSource::trackId() const { return chain_->trackId; }

} // namespace kestrow

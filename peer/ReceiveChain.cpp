#include "ReceiveChain.h"

#include "RemoteVideoTrack.h"
#include "VideoCodecs.h"
#include "core/Log.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <algorithm>

namespace kestrow {
namespace {

// A decoded picture, mapped for reading for as long as any copy of the frame lives.
struct MappedPicture {
    GstVideoFrame frame{};
    bool mapped = false;
    ~MappedPicture()
    {
        if (mapped)
            gst_video_frame_unmap(&frame);
    }
};

// While the picture is broken the sender is asked for a key frame, at most this often.
constexpr std::int64_t keyFrameRequestIntervalNs = 100'000'000;

void askForKeyFrameWhileBroken(ReceiveChain& chain)
{
    const std::int64_t now = monotonicNs();
    if (now - chain.lastKeyFrameRequestNs < keyFrameRequestIntervalNs)
        return;
    chain.lastKeyFrameRequestNs = now;
    chain.requestKeyFrame();
}

// Notes one packet and returns the time it must carry: that of its picture's first packet, and
// later than the picture before. The jitter buffer times a retransmitted packet by its late
// arrival, which may come after the next picture's; but all packets of a picture must share one
// time for the depayloader to give the picture that time, and pictures are told apart by it.
GstClockTime notePacket(ReceiveChain& chain, GstBuffer* buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return GST_BUFFER_PTS(buffer);
    const std::uint32_t rtpTime = gst_rtp_buffer_get_timestamp(&rtp);
    const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    const bool opens = PictureIntegrity::opensKeyFrame(
        static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)), gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    if (!chain.havePictureTime || rtpTime != chain.pictureRtpTime) {
        chain.havePictureTime = true;
        chain.pictureRtpTime = rtpTime;
        const GstClockTime time = GST_BUFFER_PTS(buffer);
        chain.pictureTime = GST_CLOCK_TIME_IS_VALID(time) && time > chain.pictureTime ? time : chain.pictureTime + 1;
    }
    chain.integrity.packet(sequence, std::int64_t(chain.pictureTime), marker, opens);
    return chain.pictureTime;
}

GstPadProbeReturn watchPackets(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const auto chain = static_cast<std::weak_ptr<ReceiveChain>*>(data)->lock();
    if (!chain)
        return GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            const GstClockTime time = notePacket(*chain, gst_buffer_list_get(list, i));
            if (GST_BUFFER_PTS(gst_buffer_list_get(list, i)) == time)
                continue;
            list = gst_buffer_list_make_writable(list);
            GST_PAD_PROBE_INFO_DATA(info) = list;
            GST_BUFFER_PTS(gst_buffer_list_get_writable(list, i)) = time;
        }
    } else {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstClockTime time = notePacket(*chain, buffer);
        if (GST_BUFFER_PTS(buffer) != time) {
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_PTS(buffer) = time;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn watchPictures(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const auto chain = static_cast<std::weak_ptr<ReceiveChain>*>(data)->lock();
    if (!chain)
        return GST_PAD_PROBE_OK;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    ++chain->framesIn;
    if (!chain->integrity.picture(std::int64_t(GST_BUFFER_PTS(buffer)),
                                  !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)))
        askForKeyFrameWhileBroken(*chain);
    return GST_PAD_PROBE_OK;
}

// The sink reads pictures through their video meta, so the decoder may hand out the very buffers
// it decoded into, with its own strides and padding. Without this answer the decoder copies each
// picture into a buffer of default strides first. The offered pool takes the decoder's alignment:
// without one, the decoder keeps its own buffers only when their height is the picture's (1440
// lines, but not 1080, which it decodes as 1088).
GstPadProbeReturn acceptVideoMeta(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    if (!gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo video;
    if (caps && gst_query_get_n_allocation_pools(query) == 0 && gst_video_info_from_caps(&video, caps)) {
        gst::ObjectRef<GstBufferPool> pool(gst_video_buffer_pool_new());
        GstStructure* config = gst_buffer_pool_get_config(pool.get());
        gst_buffer_pool_config_set_params(config, caps, guint(video.size), 0, 0);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        if (gst_buffer_pool_set_config(pool.get(), config))
            gst_query_add_allocation_pool(query, pool.get(), guint(video.size), 0, 0);
    }
    return GST_PAD_PROBE_HANDLED;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data)
{
    gst::SampleRef sample(gst_app_sink_pull_sample(sink));
    const auto chain = static_cast<std::weak_ptr<ReceiveChain>*>(data)->lock();
    if (!sample || !chain)
        return GST_FLOW_OK;
    // A picture decoded from what did not all arrive is not shown: the last good one stays.
    if (!chain->integrity.showable(std::int64_t(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get()))))) {
        ++chain->withheld;
        return GST_FLOW_OK;
    }
    const std::int64_t now = monotonicNs();
    chain->decoded.note(now);
    chain->freezes.note(now);

    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
        return GST_FLOW_OK;
    chain->width = GST_VIDEO_INFO_WIDTH(&info);
    chain->height = GST_VIDEO_INFO_HEIGHT(&info);

    std::lock_guard lock(chain->renderMutex);
    if (chain->renderers.empty())
        return GST_FLOW_OK;
    auto picture = std::make_shared<MappedPicture>();
    picture->mapped = gst_video_frame_map(&picture->frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ);
    if (!picture->mapped)
        return GST_FLOW_OK;
    VideoFrame frame;
    frame.format = PixelFormat::I420;
    frame.width = GST_VIDEO_INFO_WIDTH(&info);
    frame.height = GST_VIDEO_INFO_HEIGHT(&info);
    for (int i = 0; i < 3; ++i) {
        frame.planes[i] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&picture->frame, i));
        frame.strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&picture->frame, i);
    }
    frame.timestampNs = now;
    frame.storage = picture;
    // A copy of the list: a renderer may remove itself while being called.
    const auto renderers = chain->renderers;
    for (const auto& renderer : renderers)
        renderer->pushFrame(frame);
    return GST_FLOW_OK;
}

gpointer weakChain(const std::shared_ptr<ReceiveChain>& chain) { return new std::weak_ptr<ReceiveChain>(chain); }
void releaseWeakChain(gpointer data) { delete static_cast<std::weak_ptr<ReceiveChain>*>(data); }

} // namespace

std::shared_ptr<ReceiveChain> ReceiveChain::create(GstElement* webrtc, GstPad* pad, const QString& trackId,
                                                   const QString& mid, std::uint32_t ssrc)
{
    auto chain = std::make_shared<ReceiveChain>();
    chain->trackId = trackId;
    chain->mid = mid;
    chain->ssrc = ssrc;

    gst::ObjectRef<GstObject> parent(gst_element_get_parent(webrtc));
    GstBin* bin = GST_BIN(parent.get());
    gst::ElementRef depay = gst::makeElement("rtph264depay");
    gst::ElementRef decoder = VideoCodecs::shared().createDecoder();
    gst::ElementRef convert = gst::makeElement("videoconvert");
    gst::ElementRef sink = gst::makeElement("appsink");
    if (!bin || !depay || !decoder || !convert || !sink) {
        klog(QStringLiteral("peer: cannot build the video receiver (missing GStreamer elements)"));
        return nullptr;
    }
    // Ask for a key frame whenever the picture cannot be decoded, and show nothing broken meanwhile.
    if (gst::hasProperty(depay.get(), "request-keyframe"))
        g_object_set(depay.get(), "request-keyframe", TRUE, nullptr);
    if (gst::hasProperty(depay.get(), "wait-for-keyframe"))
        g_object_set(depay.get(), "wait-for-keyframe", FALSE, nullptr);
    gst::CapsRef i420(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
    // Pictures go out as soon as they are decoded: no clock, no queue, no last-sample copy.
    g_object_set(sink.get(), "caps", i420.get(), "sync", FALSE, "async", FALSE, "qos", FALSE,
                 "enable-last-sample", FALSE, "max-buffers", guint(1), "drop", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, weakChain(chain), releaseWeakChain);

    chain->depaySink = gst::PadRef(gst_element_get_static_pad(depay.get(), "sink"));
    gst_pad_add_probe(chain->depaySink.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      watchPackets, weakChain(chain), releaseWeakChain);
    gst::PadRef appSinkPad(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(appSinkPad.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, acceptVideoMeta, nullptr, nullptr);
    gst::PadRef decoderSink(gst_element_get_static_pad(decoder.get(), "sink"));
    gst_pad_add_probe(decoderSink.get(), GST_PAD_PROBE_TYPE_BUFFER, watchPictures, weakChain(chain), releaseWeakChain);

    GstElement* elements[] = {depay.get(), decoder.get(), convert.get(), sink.get()};
    for (GstElement* e : elements)
        gst_bin_add(bin, e);
    if (!gst_element_link_many(depay.get(), decoder.get(), convert.get(), sink.get(), nullptr)) {
        klog(QStringLiteral("peer: cannot link the video receiver"));
        return nullptr;
    }
    for (GstElement* e : elements)
        gst_element_sync_state_with_parent(e);
    if (gst_pad_link(pad, chain->depaySink.get()) != GST_PAD_LINK_OK) {
        klog(QStringLiteral("peer: cannot attach the video receiver"));
        return nullptr;
    }
    return chain;
}

std::uint64_t ReceiveChain::framesDropped()
{
    // A picture may be inside the decoder right now; anything beyond that never came out.
    const std::uint64_t in = framesIn.load();
    const std::uint64_t out = decoded.total();
    return in > out + 1 ? in - out - 1 : 0;
}

void ReceiveChain::requestKeyFrame()
{
    // Upstream of the depayloader the RTP session turns this into a picture-loss indication.
    gst_pad_push_event(depaySink.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

RemoteVideoTrack::RemoteVideoTrack(std::shared_ptr<ReceiveChain> chain) : chain_(std::move(chain)) {}
RemoteVideoTrack::~RemoteVideoTrack() = default;

QString RemoteVideoTrack::id() const { return chain_->trackId; }

void RemoteVideoTrack::addRenderer(std::shared_ptr<VideoFrameSink> renderer)
{
    if (!renderer)
        return;
    std::lock_guard lock(chain_->renderMutex);
    if (std::find(chain_->renderers.begin(), chain_->renderers.end(), renderer) == chain_->renderers.end())
        chain_->renderers.push_back(std::move(renderer));
}

void RemoteVideoTrack::removeRenderer(const std::shared_ptr<VideoFrameSink>& renderer)
{
    std::lock_guard lock(chain_->renderMutex);
    chain_->renderers.erase(std::remove(chain_->renderers.begin(), chain_->renderers.end(), renderer),
                            chain_->renderers.end());
}

} // namespace kestrow

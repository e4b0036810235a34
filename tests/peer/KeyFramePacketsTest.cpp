#include "peer/H264Payload.h"
#include "peer/VideoCodecs.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kestrow {
namespace {

std::vector<int> nalTypesIn(const std::uint8_t* p, std::size_t size)
{
    std::vector<int> types;
    forEachNalUnitType(p, size, [&](int type) {
        types.push_back(type);
        return true;
    });
    return types;
}

// A key frame coded in several slices carries its parameter sets once, in its first packet. A
// browser starts a key frame at any packet with parameter sets: sent again before a later slice,
// a loss in the first slice gave it a key frame of the later slices alone, decoded without error.
TEST(VideoCodecs, AKeyFrameInSlicesCarriesItsParameterSetsOnceAtTheStart)
{
    gst_init(nullptr, nullptr);
    const VideoCodecs& codecs = VideoCodecs::shared();
    ASSERT_TRUE(codecs.canEncode());
    gst::ElementRef pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    gst::ElementRef src = gst::makeElement("appsrc");
    gst::ElementRef encoder = codecs.createEncoder(16000);
    gst::ElementRef filter = gst::makeElement("capsfilter");
    gst::ElementRef payloader = gst::makeElement("rtph264pay");
    gst::ElementRef sink = gst::makeElement("appsink");
    ASSERT_TRUE(src && encoder && filter && payloader && sink);
    // x264 codes one slice per thread: two, whatever cores the test may use.
    if (codecs.encoderName() == QLatin1String("x264enc"))
        g_object_set(encoder.get(), "threads", guint(2), nullptr);
    constexpr int width = 640, height = 360;
    gst::CapsRef raw(gst_caps_from_string("video/x-raw,format=I420,width=640,height=360,framerate=60/1"));
    g_object_set(src.get(), "caps", raw.get(), "format", GST_FORMAT_TIME, nullptr);
    gst::CapsRef h264 = codecs.encoderOutputCaps(QString(offeredProfileLevelId));
    g_object_set(filter.get(), "caps", h264.get(), nullptr);
    // As the sender sets it up (SendChain).
    g_object_set(payloader.get(), "config-interval", codecs.payloaderConfigInterval(), "mtu", guint(1200), nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader.get()), "aggregate-mode", "zero-latency");
    g_object_set(sink.get(), "sync", FALSE, "max-buffers", guint(0), nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), src.get(), encoder.get(), filter.get(), payloader.get(), sink.get(),
                     nullptr);
    ASSERT_TRUE(gst_element_link_many(src.get(), encoder.get(), filter.get(), payloader.get(), sink.get(), nullptr));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

    // Noise, so the key frame spans many packets in each slice.
    std::vector<std::uint8_t> picture(width * height * 3 / 2, 128);
    std::mt19937 random(3);
    for (int i = 0; i < width * height; ++i)
        picture[std::size_t(i)] = std::uint8_t(random());
    GstBuffer* buffer = gst_buffer_new_memdup(picture.data(), picture.size());
    GST_BUFFER_PTS(buffer) = 0;
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

    std::vector<std::vector<int>> packets; // the NAL unit types of each packet of the first picture
    for (;;) {
        gst::SampleRef sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
        if (!sample)
            break;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample.get()), GST_MAP_READ, &rtp));
        packets.push_back(nalTypesIn(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                     gst_rtp_buffer_get_payload_len(&rtp)));
        const bool last = gst_rtp_buffer_get_marker(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        if (last)
            break;
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    constexpr int idrSlice = 5, sps = 7;
    int slices = 0, packetsWithSps = 0;
    for (const std::vector<int>& types : packets) {
        slices += int(std::count(types.begin(), types.end(), idrSlice));
        packetsWithSps += std::count(types.begin(), types.end(), sps) > 0;
    }
    ASSERT_FALSE(packets.empty());
    if (codecs.encoderName() == QLatin1String("x264enc")) {
        EXPECT_GE(slices, 2) << "the case needs a key frame in several slices";
    }
    EXPECT_EQ(packetsWithSps, 1);
    const std::vector<int>& first = packets.front();
    EXPECT_NE(std::find(first.begin(), first.end(), sps), first.end()) << "parameter sets in the first packet";
}

} // namespace
} // namespace kestrow

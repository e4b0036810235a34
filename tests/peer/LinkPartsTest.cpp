#include "peer/Candidate.h"
#include "peer/FrameTiming.h"
#include "peer/IceServers.h"
#include "peer/JitterMeter.h"
#include "peer/PictureIntegrity.h"
#include "peer/SdpTracks.h"
#include "peer/SendChain.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(CandidateObject, ReadsCandidateLineAndMid)
{
    auto full = candidateFromObject({{"candidate", "candidate:1 1 UDP 1 10.0.0.1 5000 typ host"}, {"line", 2}, {"mid", "video1"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->candidate, "candidate:1 1 UDP 1 10.0.0.1 5000 typ host");
    EXPECT_EQ(full->line, 2);
    EXPECT_EQ(full->mid, std::optional<QString>("video1"));

    EXPECT_FALSE(candidateFromObject({{"line", 0}, {"mid", "0"}}));
    EXPECT_FALSE(candidateFromObject({{"candidate", 5}}));
    struct Case {
        QJsonObject object;
        int line;
        std::optional<QString> mid;
    };
    const Case cases[] = {
        {{{"candidate", "c"}}, 0, std::nullopt},
        {{{"candidate", "c"}, {"line", "3"}, {"mid", 7}}, 0, std::nullopt},
        {{{"candidate", "c"}, {"line", 1.5}}, 0, std::nullopt},
        {{{"candidate", "c"}, {"line", 4}, {"mid", ""}}, 4, QString("")},
    };
    for (const Case& c : cases) {
        auto read = candidateFromObject(c.object);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->line, c.line);
        EXPECT_EQ(read->mid, c.mid);
    }
    EXPECT_EQ(candidateObject("c", 1, ""), (QJsonObject{{"candidate", "c"}, {"line", 1}, {"mid", ""}}));
}

TEST(IceServerUris, StunOnceTurnWithEscapedCredentials)
{
    const IceServerUris uris = iceServerUris({
        {{"stun:stun.example.org:3478", "stun:second.example.org:3478"}, std::nullopt, std::nullopt},
        {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp"},
         QString("1700000000:device"), QString("a+b/c=")},
        {{"turn:nocred.example.org:3478"}, QString("user"), std::nullopt},
        {{"http://nothing", "garbage"}, std::nullopt, std::nullopt},
    });
    EXPECT_EQ(uris.stun, std::optional<QString>("stun://stun.example.org:3478"));
    EXPECT_EQ(uris.turn, (QStringList{"turn://1700000000%3Adevice:a%2Bb%2Fc%3D@turn.example.org:3478?transport=udp",
                                      "turns://1700000000%3Adevice:a%2Bb%2Fc%3D@turn.example.org:5349?transport=tcp"}));
}

// The shape webrtcbin writes: ssrc-level msid lines named after its transceivers.
const char* webrtcbinOffer = "v=0\r\n"
                             "o=- 1 0 IN IP4 0.0.0.0\r\n"
                             "s=-\r\n"
                             "t=0 0\r\n"
                             "a=group:BUNDLE video0 video1 application2\r\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
                             "a=rtpmap:96 H264/90000\r\n"
                             "a=ssrc:111 msid:user1 webrtctransceiver0\r\n"
                             "a=ssrc:111 cname:x\r\n"
                             "a=mid:video0\r\n"
                             "m=video 0 UDP/TLS/RTP/SAVPF 102 98\r\n"
                             "a=rtpmap:102 H264/90000\r\n"
                             "a=ssrc:222 msid:user1 webrtctransceiver1\r\n"
                             "a=mid:video1\r\n"
                             "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                             "a=mid:application2\r\n";

TEST(SdpTracks, WritesStreamAndTrackIdsPerVideoSection)
{
    const QString out = withTrackIds(webrtcbinOffer, {{96, "screen"}, {102, "screen1"}}, "kestrow");
    EXPECT_TRUE(out.contains("a=mid:video0\r\na=msid:kestrow screen\r\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("a=mid:video1\r\na=msid:kestrow screen1\r\n"));
    EXPECT_TRUE(out.contains("a=ssrc:111 msid:kestrow screen\r\n"));
    EXPECT_TRUE(out.contains("a=ssrc:222 msid:kestrow screen1\r\n"));
    EXPECT_TRUE(out.contains("a=ssrc:111 cname:x\r\n"));
    EXPECT_FALSE(out.contains("webrtctransceiver"));
    EXPECT_EQ(trackIdsByMid(out), (QHash<QString, QString>{{"video0", "screen"}, {"video1", "screen1"}}));
    EXPECT_EQ(mediaIds(out), (QStringList{"video0", "video1", "application2"}));
}

TEST(SdpTracks, ReadsTrackIdsFromEitherMsidForm)
{
    // Media-level first; ssrc-level when that is all there is; a stream-only msid has no track.
    const QString sdp = "v=0\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=msid:kestrow screen\r\na=ssrc:1 msid:kestrow other\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\na=ssrc:2 msid:kestrow screen2\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:2\r\na=msid:kestrow\r\n"
                        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n";
    EXPECT_EQ(trackIdsByMid(sdp), (QHash<QString, QString>{{"0", "screen"}, {"1", "screen2"}}));
    // "\n" line ends read the same.
    QString unix = sdp;
    unix.replace("\r\n", "\n");
    EXPECT_EQ(trackIdsByMid(unix), trackIdsByMid(sdp));
}

TEST(SdpTracks, AnswerGetsTheOfferedProfileLevelIdBack)
{
    const QString offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 98 97\r\na=mid:0\r\n"
                          "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
                          "a=rtpmap:98 H264/90000\r\na=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                          "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
    const QString answer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 98 97\r\na=mid:0\r\n"
                           "a=fmtp:96 packetization-mode=1;level-asymmetry-allowed=1\r\n"
                           "a=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\n"
                           "a=fmtp:97 apt=96\r\n";
    const QString fixed = withOfferedProfileLevelIds(answer, offer);
    EXPECT_TRUE(fixed.contains("a=fmtp:96 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=640c1f\r\n"))
        << fixed.toStdString();
    EXPECT_TRUE(fixed.contains("a=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\n"));
    EXPECT_TRUE(fixed.contains("a=fmtp:97 apt=96\r\n"));
}

TEST(FrameRateLimiter, KeepsSixtyAndHalvesOneHundredTwenty)
{
    struct Case {
        double inputFps;
        double jitterMs;
        int expectedOf120;
    };
    for (const Case c : {Case{60, 0, 120}, Case{60, 3, 120}, Case{30, 0, 120}, Case{120, 0, 60}}) {
        FrameRateLimiter limiter;
        limiter.setMaxFps(60);
        int passed = 0;
        const double interval = 1e9 / c.inputFps;
        for (int i = 0; i < 120; ++i) {
            const double jitter = (i % 2 ? 1 : -1) * c.jitterMs * 1e6;
            passed += limiter.admit(std::int64_t(1e12 + i * interval + jitter)) ? 1 : 0;
        }
        EXPECT_EQ(passed, c.expectedOf120) << c.inputFps << " fps, jitter " << c.jitterMs;
    }
    FrameRateLimiter open; // no limit set: everything passes
    EXPECT_TRUE(open.admit(1) && open.admit(2));
}

TEST(FreezeCounter, CountsLongGapsOnly)
{
    FreezeCounter freezes;
    std::int64_t t = 1'000'000'000;
    for (int i = 0; i < 30; ++i)
        freezes.note(t += 16'666'667);
    EXPECT_EQ(freezes.freezes(), 0u);
    freezes.note(t += 100'000'000); // 100 ms: longer than 3 average gaps but not 150 ms over it
    EXPECT_EQ(freezes.freezes(), 0u);
    for (int i = 0; i < 30; ++i)
        freezes.note(t += 16'666'667);
    freezes.note(t += 500'000'000);
    EXPECT_EQ(freezes.freezes(), 1u);
}

TEST(JitterMeter, SumsTheWaitOfEachPictureOnce)
{
    JitterMeter meter;
    // Picture 1: packets at 0 and 2 ms, let out at 5 ms; picture 2: packet at 10 ms, out at 30 ms.
    meter.arrived(1000, 0);
    meter.arrived(1000, 2'000'000);
    meter.left(1000, 5'000'000);
    meter.left(1000, 6'000'000); // its second packet
    meter.arrived(1000, 7'000'000); // a late packet of a picture already out
    meter.arrived(4000, 10'000'000);
    meter.left(4000, 30'000'000);
    // A picture whose first packets were never seen (lost) adds nothing.
    meter.left(7000, 40'000'000);
    const JitterMeter::Totals totals = meter.totals();
    EXPECT_EQ(totals.emitted, 2u);
    EXPECT_NEAR(totals.delaySeconds, 0.025, 1e-9);
}

TEST(WrapVideoFrame, WrapsThePlanesWithoutCopyingAndHoldsTheStorage)
{
    gst_init(nullptr, nullptr);
    VideoFrame frame = VideoFrame::allocate(PixelFormat::NV12, 64, 36);
    std::weak_ptr<const void> storage = frame.storage;
    GstBuffer* buffer = wrapVideoFrame(frame);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_EQ(map.data, frame.planes[0]);
    EXPECT_EQ(map.size, VideoFrame::packedSize(PixelFormat::NV12, 64, 36));
    gst_buffer_unmap(buffer, &map);
    frame = VideoFrame{};
    EXPECT_FALSE(storage.expired()); // the buffer keeps the pixels alive
    gst_buffer_unref(buffer);
    EXPECT_TRUE(storage.expired());

    // Planes that are not one block: one memory each, still the frame's own bytes.
    VideoFrame a = VideoFrame::allocate(PixelFormat::I420, 64, 36);
    VideoFrame b = VideoFrame::allocate(PixelFormat::I420, 64, 36);
    VideoFrame mixed = a;
    mixed.planes[1] = b.planes[1];
    mixed.storage = std::make_shared<std::pair<VideoFrame, VideoFrame>>(a, b);
    GstBuffer* split = wrapVideoFrame(mixed);
    ASSERT_TRUE(split);
    EXPECT_EQ(gst_buffer_n_memory(split), 3u);
    GstVideoMeta* meta = gst_buffer_get_video_meta(split);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->n_planes, 3u);
    GstMapInfo plane;
    GstMemory* memory = gst_buffer_peek_memory(split, 1);
    ASSERT_TRUE(gst_memory_map(memory, &plane, GST_MAP_READ));
    EXPECT_EQ(plane.data, b.planes[1]);
    gst_memory_unmap(memory, &plane);
    gst_buffer_unref(split);

    EXPECT_EQ(wrapVideoFrame(VideoFrame{}), nullptr);
}

} // namespace
} // namespace kestrow

namespace kestrow {
namespace {

// Packets of pictures at timestamps 10, 20, 30…: (sequence, timestamp, marker, opens a key frame).
struct Packet {
    std::uint16_t sequence;
    std::int64_t timestamp;
    bool marker;
    bool opensKeyFrame;
};

TEST(PictureIntegrity, NothingBuiltOnAMissingPacketIsShownUntilAWholeKeyFrame)
{
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        std::vector<std::pair<std::int64_t, bool>> pictures; // (timestamp, key frame) out of the depayloader
        std::vector<bool> shown;
    };
    const std::vector<Case> cases = {
        {"whole pictures",
         {{1, 10, false, true}, {2, 10, true, false}, {3, 20, true, false}, {4, 30, true, false}},
         {{10, true}, {20, false}, {30, false}},
         {true, true, true}},
        {"a packet missing inside a picture breaks it and what follows",
         {{1, 10, true, true}, {2, 20, false, false}, {4, 20, true, false}, {5, 30, true, false}},
         {{10, true}, {20, false}, {30, false}},
         {true, false, false}},
        {"a missing end of picture breaks that picture",
         {{1, 10, true, true}, {2, 20, false, false}, {4, 30, true, false}},
         {{10, true}, {20, false}, {30, false}},
         {true, false, false}},
        {"a whole key frame after the loss heals",
         {{1, 10, true, true}, {3, 20, true, false}, {4, 30, false, true}, {5, 30, true, false}, {6, 40, true, false}},
         {{10, true}, {20, false}, {30, true}, {40, false}},
         {true, false, true, true}},
        {"a key frame missing its start does not heal",
         {{1, 10, true, true}, {3, 20, true, false}, {5, 30, true, false}, {6, 40, true, false}},
         {{10, true}, {20, false}, {30, true}, {40, false}},
         {true, false, false, false}},
        {"a damaged picture the depayloader dropped still breaks the next",
         {{1, 10, true, true}, {2, 20, false, false}, {4, 20, true, false}, {5, 30, true, false}},
         {{10, true}, {30, false}},
         {true, false}},
        {"a whole key frame heals though the damaged picture before it never came out",
         {{1, 10, true, true}, {3, 20, true, false}, {4, 30, false, true}, {5, 30, true, false}, {6, 40, true, false}},
         {{10, true}, {30, true}, {40, false}},
         {true, true, true}},
        {"a stream joined in the middle of a picture waits for a key frame",
         {{7, 10, true, false}, {8, 20, true, false}, {9, 30, false, true}, {10, 30, true, false}},
         {{10, false}, {20, false}, {30, true}},
         {false, false, true}},
        {"a stream joined in the middle of a picture shows its first whole key frame",
         {{7, 10, true, false}, {8, 20, false, true}, {9, 20, true, false}, {10, 30, true, false}},
         {{20, true}, {30, false}},
         {true, true}},
        {"sequence numbers wrap",
         {{65535, 10, true, true}, {0, 20, true, false}, {1, 30, true, false}},
         {{10, true}, {20, false}, {30, false}},
         {true, true, true}},
    };
    for (const Case& c : cases) {
        PictureIntegrity integrity;
        for (const Packet& p : c.packets)
            integrity.packet(p.sequence, p.timestamp, p.marker, p.opensKeyFrame);
        std::vector<bool> shown;
        for (auto [timestamp, key] : c.pictures) {
            integrity.picture(timestamp, key);
            shown.push_back(integrity.showable(timestamp));
        }
        EXPECT_EQ(shown, c.shown) << c.what;
    }
    PictureIntegrity integrity;
    EXPECT_FALSE(integrity.showable(10)) << "a picture that never came out of the depayloader";
}

TEST(PictureIntegrity, TellsThePacketsThatOpenAKeyFrame)
{
    // A STAP-A packet: the aggregation header, then each unit's length and its bytes.
    auto stapA = [](std::initializer_list<std::vector<std::uint8_t>> units) {
        std::vector<std::uint8_t> packet{0x78};
        for (const auto& unit : units) {
            packet.push_back(std::uint8_t(unit.size() >> 8));
            packet.push_back(std::uint8_t(unit.size()));
            packet.insert(packet.end(), unit.begin(), unit.end());
        }
        return packet;
    };
    const std::vector<std::uint8_t> delimiter{0x09, 0x10}, sei{0x06, 0x05, 0x01}, sps{0x67, 0x64, 0x00, 0x34},
        pps{0x68, 0xee}, idr{0x65, 0x88}, slice{0x41, 0x9a};
    std::vector<std::uint8_t> cut = stapA({delimiter, sps});
    cut.resize(cut.size() - 2);
    const struct {
        const char* what;
        std::vector<std::uint8_t> payload;
        bool opens;
    } cases[] = {
        {"parameter sets alone", sps, true},
        {"parameter sets packed together", stapA({sps, pps}), true},
        {"after a delimiter and supplemental information, as x264 starts", stapA({delimiter, sei, sps, pps}), true},
        {"a delimiter before a picture's slice", stapA({delimiter, slice}), false},
        {"a key frame's slice without parameter sets", stapA({delimiter, idr}), false},
        {"a fragment of a slice", {0x7c, 0x85, 0x88}, false},
        {"a plain slice", slice, false},
        {"a packet cut short", cut, false},
        {"an empty payload", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PictureIntegrity::opensKeyFrame(c.payload.data(), c.payload.size()), c.opens) << c.what;
}

} // namespace
} // namespace kestrow

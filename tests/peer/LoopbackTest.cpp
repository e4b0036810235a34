#include "LoopbackPair.h"
#include "peer/PeerLink.h"
#include "peer/PeerPipeline.h"
#include "peer/SendChain.h"
#include "peer/VideoCodecs.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <gst/rtp/gstrtpbuffer.h>
#include <thread>

namespace kestrow {

struct PeerTestAccess {
    static qsizetype pendingCandidates(const Peer& peer) { return peer.pendingCandidates_.size(); }

    // Sends text on the control channel as it is, bypassing the object-only send().
    static void sendRawControl(Peer& peer, const QByteArray& text)
    {
        std::lock_guard lock(peer.link_->mutex);
        if (peer.link_->control)
            gst_webrtc_data_channel_send_string(peer.link_->control.get(), text.constData());
    }

    static GstElement* pipeline(const Peer& peer) { return peer.pipeline_->pipeline.get(); }
};

namespace {

using test::LoopbackPair;
using test::waitFor;
using test::Yuv;

constexpr int W = 640, H = 360;
const std::array<Yuv, 4> mainColours{{{200, 90, 160}, {60, 200, 100}, {120, 60, 60}, {30, 140, 200}}};
const std::array<Yuv, 4> secondColours{{{30, 140, 200}, {200, 90, 160}, {60, 200, 100}, {120, 60, 60}}};

// Pushes pictures into sources from a thread of its own, as screen capture does.
class Pusher {
public:
    Pusher(std::vector<std::pair<std::shared_ptr<VideoSource>, VideoFrame>> feeds, int fps)
        : feeds_(std::move(feeds)), thread_([this, fps] {
              while (!stop_) {
                  for (auto& [source, frame] : feeds_)
                      source->pushFrame(frame);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
              }
          })
    {
    }
    ~Pusher()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<std::pair<std::shared_ptr<VideoSource>, VideoFrame>> feeds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::shared_ptr<RemoteVideoTrack> trackWithId(LoopbackPair& pair, const QString& id)
{
    for (const auto& t : pair.tracks)
        if (t->id() == id)
            return t;
    return nullptr;
}

QString describe(const std::shared_ptr<Peer>& peer, bool video)
{
    auto text = std::make_shared<std::optional<QString>>();
    auto done = [text](QString t) { *text = t; };
    if (video)
        peer->describeVideo(done);
    else
        peer->describePath(done);
    waitFor([&] { return text->has_value(); }, 10000);
    return text->value_or(QStringLiteral("(no answer)"));
}

TEST(PeerLoopback, TwoDisplaysBothChannelsPicturesMessagesAudioAndStatistics)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    auto screen1 = pair.host->addDisplayTrack(QStringLiteral("screen1"));
    ASSERT_TRUE(screen && screen1);
    pair.host->addAudioChannel();
    // Before the channel is open nothing goes out.
    pair.host->sendAudio(QByteArray("early"));
    ASSERT_EQ(pair.host->videoSenders().size(), 2u);

    // Candidates that come before the description wait for it (a candidate object without
    // "candidate" is ignored), and are applied, leaving none behind, once it is there.
    bool viewerKept = false, hostKept = false;
    pair.beforeOfferApplied = [&] {
        pair.viewer->addCandidate(QJsonObject{{"line", 0}, {"mid", "video0"}});
        viewerKept = PeerTestAccess::pendingCandidates(*pair.viewer) == pair.hostCandidates.size();
    };
    pair.beforeAnswerApplied = [&] {
        hostKept = PeerTestAccess::pendingCandidates(*pair.host) == pair.viewerCandidates.size();
    };
    ASSERT_TRUE(pair.connect()) << pair.offer.toStdString();
    EXPECT_TRUE(viewerKept);
    EXPECT_TRUE(hostKept);
    EXPECT_TRUE(pair.host->haveRemote());
    EXPECT_TRUE(pair.viewer->haveRemote());
    EXPECT_EQ(PeerTestAccess::pendingCandidates(*pair.host), 0);
    EXPECT_EQ(PeerTestAccess::pendingCandidates(*pair.viewer), 0);

    // Both tracks arrive, with the display ids.
    Pusher pusher({{screen, test::quadrants(PixelFormat::NV12, W, H, mainColours)},
                   {screen1, test::quadrants(PixelFormat::I420, W, H, secondColours)}},
                  60);
    ASSERT_TRUE(waitFor([&] { return pair.tracks.size() >= 2; }));
    EXPECT_EQ(pair.tracks.size(), 2u);
    auto mainTrack = trackWithId(pair, QStringLiteral("screen"));
    auto secondTrack = trackWithId(pair, QStringLiteral("screen1"));
    ASSERT_TRUE(mainTrack && secondTrack) << pair.offer.toStdString();

    // Decoded pictures are the pushed ones, each on its own track.
    auto mainProbe = std::make_shared<test::QuadrantProbe>();
    auto secondProbe = std::make_shared<test::QuadrantProbe>();
    mainTrack->addRenderer(mainProbe);
    secondTrack->addRenderer(secondProbe);
    EXPECT_TRUE(waitFor([&] { return mainProbe->shows(mainColours, W, H); }));
    EXPECT_TRUE(waitFor([&] { return secondProbe->shows(secondColours, W, H); }));

    // Control messages both ways, in order.
    ASSERT_TRUE(waitFor([&] { return pair.host->controlOpen() && pair.viewerControlOpens > 0; }));
    EXPECT_EQ(pair.hostControlOpens, 1);
    EXPECT_EQ(pair.viewerControlOpens, 1);
    for (int i = 0; i < 30; ++i) {
        pair.host->send(QJsonObject{{"t", "h"}, {"i", i}});
        pair.viewer->send(QJsonObject{{"t", "v"}, {"i", i}});
    }
    // A JSON array, and text that is no JSON at all, are dropped; what follows still arrives.
    PeerTestAccess::sendRawControl(*pair.host, "[1,2,3]");
    PeerTestAccess::sendRawControl(*pair.host, "not json");
    pair.host->send(QJsonObject{{"t", "last"}});
    ASSERT_TRUE(waitFor([&] { return pair.viewerControl.size() >= 31 && pair.hostControl.size() >= 30; }));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(pair.viewerControl[i], (QJsonObject{{"t", "h"}, {"i", i}}));
        EXPECT_EQ(pair.hostControl[i], (QJsonObject{{"t", "v"}, {"i", i}}));
    }
    EXPECT_EQ(pair.viewerControl.size(), 31);
    EXPECT_EQ(pair.viewerControl.last(), (QJsonObject{{"t", "last"}}));
    EXPECT_EQ(pair.host->controlBacklog(), 0);

    // Audio packets arrive (once the channel is open), on the library's thread.
    ASSERT_TRUE(waitFor([&] {
        pair.host->sendAudio(QByteArray("\x01\x02packet", 8));
        return pair.audioCount() >= 5;
    }));
    {
        std::lock_guard lock(pair.audioMutex);
        EXPECT_FALSE(pair.audio.contains(QByteArray("early")));
        EXPECT_EQ(pair.audio.first(), QByteArray("\x01\x02packet", 8));
    }
    EXPECT_FALSE(pair.audioOnMain);

    // Statistics from the live link.
    EXPECT_EQ(describe(pair.host, false), QStringLiteral("direct (same network)"));
    EXPECT_EQ(describe(pair.viewer, false), QStringLiteral("direct (same network)"));
    const QString sent = describe(pair.host, true);
    EXPECT_EQ(sent.count(QLatin1Char('[')), 2) << sent.toStdString();
    EXPECT_EQ(sent.count(QStringLiteral(" 640x360 ")), 2) << sent.toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("target=10000kbps")), 2) << sent.toStdString();
    EXPECT_TRUE(sent.contains(QStringLiteral("enc=") + VideoCodecs::shared().encoderName())) << sent.toStdString();
    const QString firstReceived = describe(pair.viewer, true);
    // One part per received track (in the order of their statistics ids); no rate before a
    // previous sample.
    EXPECT_EQ(firstReceived.count(QLatin1Char('[')), 2) << firstReceived.toStdString();
    EXPECT_TRUE(firstReceived.contains(QStringLiteral("[screen 640x360 "))) << firstReceived.toStdString();
    EXPECT_TRUE(firstReceived.contains(QStringLiteral("[screen1 640x360 "))) << firstReceived.toStdString();
    EXPECT_EQ(firstReceived.count(QStringLiteral(" 0kbps dropped=")), 2) << firstReceived.toStdString();
    // The hold is recorded once 100 pictures came out since the last text: wait for them by
    // count, not by time, so a slow machine does not fall short.
    const int mainSeen = mainProbe->frames(), secondSeen = secondProbe->frames();
    ASSERT_TRUE(waitFor([&] { return mainProbe->frames() >= mainSeen + 150 && secondProbe->frames() >= secondSeen + 150; }));
    const QString received = describe(pair.viewer, true);
    EXPECT_TRUE(received.contains(QStringLiteral(" dec=avdec_h264 buffer="))) << received.toStdString();
    EXPECT_FALSE(received.contains(QStringLiteral(" 0kbps "))) << received.toStdString();
    EXPECT_TRUE(pair.viewer->bufferMs().contains(QStringLiteral("screen")));
    EXPECT_TRUE(pair.viewer->bufferMs().contains(QStringLiteral("screen1")));

    // A renderer removed gets nothing more.
    mainTrack->removeRenderer(mainProbe);
    const int seen = mainProbe->frames();
    test::spin(300);
    EXPECT_EQ(mainProbe->frames(), seen);

    // close twice is harmless, and no state is reported after it.
    pair.host->close();
    pair.host->close();
    const qsizetype hostStatesAtClose = pair.hostStates.size();
    pair.host->send(QJsonObject{{"t", "after"}});
    pair.host->sendAudio("after");
    screen->pushFrame(test::quadrants(PixelFormat::NV12, W, H, mainColours));
    test::spin(1500);
    EXPECT_EQ(pair.hostStates.size(), hostStatesAtClose);
    EXPECT_TRUE(pair.host->isClosed());
    EXPECT_FALSE(pair.host->controlOpen());
}

TEST(PeerLoopback, OneDisplayOffersH264FirstAndCapsAt16Mbits)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(pair.connect());

    // Every video section offers Constrained Baseline H.264 first, with the stream and track ids.
    const QStringList lines = pair.offer.split(QStringLiteral("\r\n"));
    int videoSections = 0;
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("m=video")))
            continue;
        ++videoSections;
        const QString first = line.split(QLatin1Char(' ')).value(3);
        EXPECT_TRUE(lines.contains(QStringLiteral("a=rtpmap:%1 H264/90000").arg(first))) << pair.offer.toStdString();
        EXPECT_TRUE(pair.offer.contains(QStringLiteral("a=fmtp:%1 ").arg(first)));
    }
    EXPECT_EQ(videoSections, 1);
    EXPECT_TRUE(pair.offer.contains(QStringLiteral("profile-level-id=42e01f")));
    EXPECT_TRUE(lines.contains(QStringLiteral("a=msid:kestrow screen")));
    // The answer names the same profile.
    EXPECT_TRUE(pair.answer.contains(QStringLiteral("profile-level-id=42e01f"))) << pair.answer.toStdString();
    // Candidate objects: the SDP line, the media line and its mid.
    ASSERT_FALSE(pair.hostCandidates.isEmpty());
    EXPECT_TRUE(pair.hostCandidates.first().value("candidate").toString().startsWith("candidate:"));
    EXPECT_EQ(pair.hostCandidates.first().value("line").toInt(-1), 0);
    EXPECT_EQ(pair.hostCandidates.first().value("mid").toString(), QStringLiteral("video0"));

    Pusher pusher({{screen, test::quadrants(PixelFormat::NV12, W, H, mainColours)}}, 30);
    ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty(); }));
    EXPECT_EQ(pair.tracks.front()->id(), QStringLiteral("screen"));
    auto probe = std::make_shared<test::QuadrantProbe>();
    pair.tracks.front()->addRenderer(probe);
    EXPECT_TRUE(waitFor([&] { return probe->shows(mainColours, W, H); }));
    const QString sent = describe(pair.host, true);
    EXPECT_TRUE(sent.contains(QStringLiteral("target=16000kbps"))) << sent.toStdString();

    // An answer the connection refuses changes nothing.
    pair.host->acceptAnswer(pair.answer);
    pair.host->acceptAnswer(QStringLiteral("not a description"));
    const int shown = probe->frames();
    EXPECT_TRUE(waitFor([&] { return probe->frames() > shown + 5; }));
    EXPECT_EQ(pair.hostStates.last(), LinkState::connected);

    // The viewer closes first: nothing reaches its owner afterwards, the host sees the link go.
    pair.viewer->close();
    const qsizetype viewerStates = pair.viewerStates.size();
    const qsizetype viewerMessages = pair.viewerControl.size();
    pair.host->send(QJsonObject{{"t", "late"}});
    test::spin(1000);
    EXPECT_EQ(pair.viewerStates.size(), viewerStates);
    EXPECT_EQ(pair.viewerControl.size(), viewerMessages);
}

// Watches whether an object still exists, without holding it.
class WeakObject {
public:
    explicit WeakObject(gpointer object) { g_weak_ref_init(&ref_, object); }
    ~WeakObject() { g_weak_ref_clear(&ref_); }
    WeakObject(const WeakObject&) = delete;
    WeakObject& operator=(const WeakObject&) = delete;

    bool alive()
    {
        gpointer object = g_weak_ref_get(&ref_);
        if (object)
            g_object_unref(object);
        return object != nullptr;
    }

private:
    GWeakRef ref_;
};

// Pictures that differ from one to the next: the number in blocks along the top, the rest flat
// and dark or light by the number's parity, so a picture built partly on the one before (what a
// decoder shows when a packet is missing) has patches of the wrong shade.
constexpr int numberBits = 10, numberBlock = 32;

VideoFrame numbered(std::uint32_t n)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, W, H);
    std::memset(frame.mutablePlane(0), n % 2 ? 200 : 50, std::size_t(frame.strides[0]) * H);
    std::memset(frame.mutablePlane(1), 128, std::size_t(frame.strides[1]) * (H / 2));
    std::memset(frame.mutablePlane(2), 128, std::size_t(frame.strides[2]) * (H / 2));
    for (int bit = 0; bit < numberBits; ++bit)
        for (int r = 0; r < numberBlock; ++r)
            std::memset(frame.mutablePlane(0) + r * frame.strides[0] + bit * numberBlock, (n >> bit) & 1 ? 235 : 16,
                        numberBlock);
    return frame;
}

// Counts the pictures shown and those that are not what was pushed.
class NumberedProbe final : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame& frame) override
    {
        std::uint32_t n = 0;
        for (int bit = 0; bit < numberBits; ++bit)
            if (frame.planes[0][(numberBlock / 2) * frame.strides[0] + bit * numberBlock + numberBlock / 2] > 128)
                n |= 1u << bit;
        const int expected = n % 2 ? 200 : 50;
        bool whole = true;
        for (int y = numberBlock + 8; y < frame.height; y += 8)
            for (int x = 4; x < frame.width; x += 8)
                whole = whole && std::abs(frame.planes[0][y * frame.strides[0] + x] - expected) < 40;
        ++shown;
        if (!whole)
            ++corrupt;
    }
    std::atomic<int> shown{0};
    std::atomic<int> corrupt{0};
};

// Drops packets between the host's payloader and the connection, where no retransmission can
// bring them back.
struct PacketDropper {
    std::atomic<int> toDrop{0};
    std::atomic<int> dropped{0};
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto* self = static_cast<PacketDropper*>(data);
        int left = self->toDrop.load();
        while (left > 0 && !self->toDrop.compare_exchange_weak(left, left - 1)) {
        }
        if (left <= 0)
            return GST_PAD_PROBE_OK;
        ++self->dropped;
        return GST_PAD_PROBE_DROP;
    }
};

// Puts a buffer probe on `pad` that owns a share of `state`: the pad's streaming thread may still
// call it while the pipeline is torn down after the test's own variables are gone.
template <class State>
void addSharedProbe(GstPad* pad, std::shared_ptr<State> state)
{
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* p, GstPadProbeInfo* info, gpointer data) {
            return State::probe(p, info, static_cast<std::shared_ptr<State>*>(data)->get());
        },
        new std::shared_ptr<State>(std::move(state)), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

// Counts the encoder's pictures and notes which was the last key frame.
struct EncodedPictures {
    std::atomic<int> count{0};
    std::atomic<int> keyFrames{0};
    std::atomic<int> lastKeyFrame{-1};
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<EncodedPictures*>(data);
        const int index = self->count++;
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
            self->lastKeyFrame = index;
            ++self->keyFrames;
        }
        return GST_PAD_PROBE_OK;
    }
};

TEST(PeerLoopback, AKeyFrameRequestProducesAKeyFrameAndNoBrokenPictureIsShown)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    auto dropper = std::make_shared<PacketDropper>();
    gst::PadRef paySrc(gst_element_get_static_pad(screen->chain().payloader.get(), "src"));
    addSharedProbe(paySrc.get(), dropper);
    ASSERT_TRUE(pair.connect());
    test::NumberedPictures pusher(screen, [](std::uint32_t n) { return numbered(n % (1u << numberBits)); });
    ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty(); }));
    auto probe = std::make_shared<NumberedProbe>();
    pair.tracks.front()->addRenderer(probe);
    ASSERT_TRUE(waitFor([&] { return probe->shown >= 30; }));

    // A request from the viewer is answered by a key frame within a few pictures (a round trip of
    // RTCP on a loaded machine may take a few). Periodic refreshes would answer by chance, one
    // request in four at best.
    SendChain& sender = screen->chain();
    auto encoded = std::make_shared<EncodedPictures>();
    gst::PadRef encSrc(gst_element_get_static_pad(sender.encoder.get(), "src"));
    addSharedProbe(encSrc.get(), encoded);
    int prompt = 0;
    for (int i = 0; i < 5; ++i) {
        // Past the interval in which a request is answered by the key frame of an earlier one (the
        // viewer asks by itself when a slow machine makes its packets late).
        ASSERT_TRUE(waitFor([&] { return monotonicNs() - sender.lastKeyFrameRequestNs.load() > 300'000'000; }));
        const int asked = encoded->count;
        const int keyFramesBefore = encoded->keyFrames;
        pair.tracks.front()->chain().requestKeyFrame();
        ASSERT_TRUE(waitFor([&] { return encoded->keyFrames > keyFramesBefore || encoded->count > asked + 30; }));
        EXPECT_GT(encoded->keyFrames, keyFramesBefore) << "request " << i;
        if (encoded->keyFrames > keyFramesBefore && encoded->lastKeyFrame - asked <= 30)
            ++prompt;
    }
    EXPECT_GE(prompt, 4);

    // Lost packets: nothing broken reaches the renderer, the viewer asks for a key frame and the
    // picture goes on.
    for (int loss = 0; loss < 3; ++loss) {
        const std::uint64_t keyFrames = sender.keyFrames;
        const int shown = probe->shown;
        dropper->toDrop = 1 + loss;
        ASSERT_TRUE(waitFor([&] { return dropper->toDrop == 0; }));
        EXPECT_TRUE(waitFor([&] { return sender.keyFrames > keyFrames && probe->shown > shown + 30; }, 15000))
            << "loss " << loss;
        test::spin(300);
    }
    EXPECT_EQ(probe->corrupt, 0);
    EXPECT_GT(pair.tracks.front()->chain().withheld, 0u);
}

GstElement* findByFactory(GstBin* bin, const char* factory)
{
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (gst_element_get_factory(element) && g_str_equal(GST_OBJECT_NAME(gst_element_get_factory(element)), factory))
            found = element;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// Drops media packets (not retransmissions) of the given payload type as they leave `pad`, for as
// long as it lives.
class MediaPacketDropper {
public:
    MediaPacketDropper(GstPad* pad, int payloadType) : pad_(GST_PAD(gst_object_ref(pad))), payloadType_(payloadType)
    {
        probe_ = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
    }
    ~MediaPacketDropper() { gst_pad_remove_probe(pad_.get(), probe_); }
    std::atomic<int> toDrop{0};

private:
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<MediaPacketDropper*>(data);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (self->toDrop <= 0 || !gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
            return GST_PAD_PROBE_OK;
        const bool media = gst_rtp_buffer_get_payload_type(&rtp) == self->payloadType_;
        gst_rtp_buffer_unmap(&rtp);
        if (!media)
            return GST_PAD_PROBE_OK;
        --self->toDrop;
        return GST_PAD_PROBE_DROP;
    }
    gst::PadRef pad_;
    int payloadType_;
    gulong probe_ = 0;
};

TEST(PeerLoopback, ALostPacketIsRetransmittedInTime)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(pair.connect());
    // Both descriptions carry retransmission for the video section.
    for (const QString& sdp : {pair.offer, pair.answer}) {
        EXPECT_TRUE(sdp.contains(QRegularExpression(QStringLiteral("a=rtpmap:\\d+ rtx/90000")))) << sdp.toStdString();
        EXPECT_TRUE(sdp.contains(QStringLiteral("a=rtcp-fb:96 nack\r\n"))) << sdp.toStdString();
    }
    test::NumberedPictures pusher(screen, [](std::uint32_t n) { return numbered(n % (1u << numberBits)); });
    ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty(); }));
    auto probe = std::make_shared<NumberedProbe>();
    pair.tracks.front()->addRenderer(probe);
    ASSERT_TRUE(waitFor([&] { return probe->shown >= 30; }));

    // Packets lost after the sender kept them: the viewer asks, they come again before the
    // jitter buffer gives up on them (it counts each one that did), and every picture is shown
    // whole. (Counting withheld pictures instead would also count packets a slow machine makes
    // late.)
    GstElement* rtxSend = findByFactory(GST_BIN(PeerTestAccess::pipeline(*pair.host)), "rtprtxsend");
    ASSERT_TRUE(rtxSend);
    // Over all the viewer's jitter buffers: which one holds the video is not known here.
    auto repaired = [&] {
        std::uint64_t total = 0;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(PeerTestAccess::pipeline(*pair.viewer)));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            GstStructure* stats = nullptr;
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpjitterbuffer"))
                g_object_get(element, "stats", &stats, nullptr);
            gst::StructureRef hold(stats);
            guint64 count = 0;
            if (stats && gst_structure_get_uint64(stats, "rtx-success-count", &count))
                total += count;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return total;
    };
    gst::PadRef rtxSrc(gst_element_get_static_pad(rtxSend, "src"));
    MediaPacketDropper dropper(rtxSrc.get(), screen->chain().payloadType);
    const std::uint64_t repairedBefore = repaired();
    const std::uint64_t resent = screen->chain().retransmissions();
    for (int i = 0; i < 5; ++i) {
        dropper.toDrop = 1;
        ASSERT_TRUE(waitFor([&] { return dropper.toDrop == 0; }));
        EXPECT_TRUE(waitFor([&] { return screen->chain().retransmissions() >= resent + std::uint64_t(i) + 1; }))
            << "loss " << i;
        EXPECT_TRUE(waitFor([&] { return repaired() >= repairedBefore + std::uint64_t(i) + 1; })) << "loss " << i;
    }
    const int shown = probe->shown;
    EXPECT_TRUE(waitFor([&] { return probe->shown > shown + 10; }));
    EXPECT_EQ(probe->corrupt, 0);

    // Seconds after the link came up the viewer still reports every few tens of milliseconds:
    // the rate control lives on those reports, and a request that may not go early waits for
    // the next one.
    test::spin(2000);
    const std::uint64_t reports = screen->chain().reports;
    test::spin(1000);
    EXPECT_GE(screen->chain().reports - reports, 10u);
}

TEST(PeerLoopback, ReleasedLinksFreeTheirPipelines)
{
    // A pipeline kept alive keeps its ICE thread and its sockets.
    std::optional<WeakObject> hostPipeline, viewerPipeline;
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.host && pair.viewer);
        auto screen = pair.host->addScreenTrack();
        ASSERT_TRUE(screen);
        pair.host->addAudioChannel();
        ASSERT_TRUE(pair.connect());
        hostPipeline.emplace(PeerTestAccess::pipeline(*pair.host));
        viewerPipeline.emplace(PeerTestAccess::pipeline(*pair.viewer));
        Pusher pusher({{screen, test::quadrants(PixelFormat::NV12, W, H, mainColours)}}, 30);
        ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty() && pair.viewer->controlOpen(); }));
        pair.host->sendAudio("packet");
        describe(pair.viewer, true);
    }
    EXPECT_TRUE(waitFor([&] { return !hostPipeline->alive() && !viewerPipeline->alive(); }, 10000));
}

TEST(PeerLoopback, RelayOnlyGathersNoDirectCandidates)
{
    // Without a relay server a relay-only link has nothing to offer; the direct candidates the
    // interface would give are held back.
    auto peer = Peer::create({}, true);
    ASSERT_TRUE(peer);
    int candidates = 0;
    peer->onLocalCandidate = [&](const QJsonObject&) { ++candidates; };
    peer->addScreenTrack();
    auto offer = std::make_shared<LoopbackPair::Sdp>();
    peer->makeOffer(LoopbackPair::into(offer));
    ASSERT_TRUE(waitFor([&] { return offer->done; }));
    test::spin(1500);
    EXPECT_EQ(candidates, 0);
    peer->close();

    // The same with all candidate types allowed does gather (so the check above means something).
    auto open = Peer::create({}, false);
    ASSERT_TRUE(open);
    int openCandidates = 0;
    open->onLocalCandidate = [&](const QJsonObject&) { ++openCandidates; };
    open->addScreenTrack();
    open->makeOffer([](std::optional<QString>) {});
    EXPECT_TRUE(waitFor([&] { return openCandidates > 0; }));
    open->close();
}

} // namespace
} // namespace kestrow

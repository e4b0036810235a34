// A host's pattern and sound through a real peer link (encoded, sent, decoded) into the session's
// card output, cardpipe and a simulated card: the card shows the pattern fitted and centred on
// black at the mode's frame times, and plays the sound the session's target delay later.
#include "CardRecording.h"
#include "CardpipeRun.h"
#include "TempHome.h"
#include "TestPictures.h"
#include "../peer/LoopbackPair.h"
#include "card/SessionCard.h"
#include "host/SoundSender.h"

#include <QScopeGuard>
#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kestrow {
namespace {

using test::monotonicNs;
using test::Yuv;

const std::array<Yuv, 4> before{{{200, 90, 160}, {60, 200, 100}, {120, 60, 60}, {30, 140, 200}}};
const std::array<Yuv, 4> after{{{40, 160, 90}, {180, 100, 200}, {220, 128, 128}, {90, 200, 60}}};
constexpr int toneLevel = 12000;
constexpr int heard = 2000; // a decoded sample this loud belongs to the tone

// The sound player's part, as far as the card needs it: each packet of the "audio" channel
// (sequence number, then Opus) decoded to 16-bit stereo and handed to the tap.
class SoundTap {
public:
    SoundTap() : decoder_(opus_decoder_create(48000, 2, &error_)) {}
    ~SoundTap() { opus_decoder_destroy(decoder_); }

    void setTap(std::function<void(const QByteArray&)> tap)
    {
        std::lock_guard lock(mutex_);
        tap_ = std::move(tap);
    }
    void packet(const QByteArray& packet)
    {
        if (!decoder_ || packet.size() <= 4)
            return;
        QByteArray pcm(960 * 4, '\0');
        const int frames = opus_decode(decoder_, reinterpret_cast<const unsigned char*>(packet.constData()) + 4,
                                       int(packet.size() - 4), reinterpret_cast<opus_int16*>(pcm.data()), 960, 0);
        if (frames <= 0)
            return;
        pcm.truncate(frames * 4);
        std::lock_guard lock(mutex_);
        if (!tap_)
            return;
        if (toneArrivedNs_ == 0) {
            const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
            for (int i = 0; i < frames * 2; ++i)
                if (std::abs(samples[i]) >= heard) {
                    // When the tone's first loud sample would have been handed over on its own.
                    toneArrivedNs_ = monotonicNs() + std::int64_t(i / 2) * 1'000'000'000 / 48000;
                    break;
                }
        }
        tap_(pcm);
    }
    std::int64_t toneArrivedNs()
    {
        std::lock_guard lock(mutex_);
        return toneArrivedNs_;
    }

private:
    int error_ = 0;
    OpusDecoder* decoder_;
    std::mutex mutex_;
    std::function<void(const QByteArray&)> tap_;
    std::int64_t toneArrivedNs_ = 0;
};

// Notes when the changed pattern first reaches the viewer's side of the track.
class ChangeProbe final : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame& frame) override
    {
        const Yuv seen = test::colourAt(frame, frame.width / 4, frame.height / 4);
        if (std::abs(seen.y - after[0].y) < 30 && seen_.load() == 0)
            seen_ = monotonicNs();
    }
    std::int64_t seenNs() const { return seen_; }

private:
    std::atomic<std::int64_t> seen_{0};
};

TEST(CardLoopback, AHostsPictureAndSoundReachTheCardInStep)
{
    test::TempHome home;
    QTemporaryDir record;
    const test::CardBench bench("[{\"name\": \"Sim\", \"record\": \"" + record.path().toUtf8()
                                + "\", \"pictureLimit\": 400}]");
    test::ScopedEnv simulation("KESTROW_CARD_SIMULATION", bench.descriptionPath().toUtf8());
    test::ScopedEnv helper("KESTROW_CARDPIPE", test::cardpipePath().toUtf8());

    SoundTap sound; // outlives the link, whose thread hands it packets
    test::LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    pair.host->addAudioChannel();
    pair.viewer->setOnAudio([&sound](const QByteArray& packet) { sound.packet(packet); });
    ASSERT_TRUE(pair.connect());

    // The host: a 4:3 screen at 30 pictures a second and its sound in 10 ms buffers, both
    // changing at the same instant (the pattern, and silence to a tone).
    const VideoFrame first = test::quadrants(PixelFormat::NV12, 1024, 768, before);
    const VideoFrame second = test::quadrants(PixelFormat::NV12, 1024, 768, after);
    SoundSender sender;
    sender.send = [&pair](const QByteArray& packet) { pair.host->sendAudio(packet); };
    std::atomic<bool> running{true}, change{false};
    std::atomic<std::int64_t> changedNs{0};
    std::thread hostSide([&] {
        const auto begin = std::chrono::steady_clock::now();
        std::int64_t toneFrame = 0;
        for (int block = 0; running; ++block) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * block));
            if (change && changedNs == 0)
                changedNs = monotonicNs();
            const bool changed = changedNs != 0;
            if (block % 3 == 0)
                screen->pushFrame(changed ? second : first);
            AudioSampleBuffer buffer{48000, 2, std::vector<float>(480 * 2, 0.0f)};
            if (changed)
                for (int i = 0; i < 480; ++i, ++toneFrame)
                    buffer.samples[2 * i] = buffer.samples[2 * i + 1] =
                        float(toneLevel) / 32768.0f * float(std::sin(2 * M_PI * 440.0 * double(toneFrame) / 48000.0));
            sender.push(buffer);
        }
    });
    const auto stopHost = qScopeGuard([&] {
        running = false;
        if (hostSide.joinable())
            hostSide.join();
    });
    ASSERT_TRUE(test::waitFor([&] { return !pair.tracks.empty(); }));
    const auto track = pair.tracks.front();
    EXPECT_EQ(track->id(), "screen");

    // The session's card, wired to the real track, the real sound and the real link's hold-back.
    QStringList alerts;
    SessionCard::Hooks hooks;
    hooks.attach = [&](int, const std::shared_ptr<VideoFrameSink>& renderer) { track->addRenderer(renderer); };
    hooks.detach = [&](int, const std::shared_ptr<VideoFrameSink>& renderer) { track->removeRenderer(renderer); };
    hooks.routeSound = [&](std::function<void(const QByteArray&)> tap) { sound.setTap(std::move(tap)); };
    hooks.holdBackMs = [&](const QString& id) -> std::optional<double> {
        const auto& held = pair.viewer->bufferMs();
        return held.contains(id) ? std::optional<double>(held.value(id)) : std::nullopt;
    };
    hooks.outputBusyElsewhere = [](int) { return false; };
    hooks.alert = [&](const QString& title, const QString& text) { alerts << title + ": " + text; };
    SessionCard session("00aa11bb22cc33dd", hooks);
    auto probe = std::make_shared<ChangeProbe>();
    auto whole = std::make_shared<test::QuadrantProbe>();
    track->addRenderer(probe);
    track->addRenderer(whole);
    const int target = session.cardSoundTarget(0);
    ASSERT_EQ(session.startCard(0, {0, "Sim", {}}, "1080p2997"), std::nullopt);
    const std::shared_ptr<CardOutput> output = session.card();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->audioDelayMs(), target);
    // A second of the first pattern and silence on the card, then the change.
    ASSERT_TRUE(test::waitFor([&] { return output->isReady() && output->framesSent() >= 30; }));
    change = true;
    const QString wav = record.path() + "/sound.wav";
    const bool played = test::waitFor([&] {
        const QVector<qint16> samples = test::wavSamples(wav);
        const auto loud = std::find_if(samples.begin(), samples.end(), [](qint16 s) { return std::abs(s) >= heard; });
        return loud != samples.end() && samples.end() - loud > 2 * 4800 * 2;
    }, 30000);
    // A slice lost on a loaded machine leaves part of the picture stale until the host answers
    // the receiver's key-frame request: wait for the whole changed pattern, and for the card to
    // show it for a few frames.
    const bool settled = played && test::waitFor([&] { return whole->shows(after, 1024, 768, 16); }, 20000);
    const long sentWhenSettled = output->framesSent();
    const bool shownSettled = settled && test::waitFor([&] { return output->framesSent() >= sentWhenSettled + 10; });
    session.stopCard();
    track->removeRenderer(probe);
    track->removeRenderer(whole);
    running = false;
    hostSide.join();
    ASSERT_TRUE(played);
    ASSERT_TRUE(settled);
    ASSERT_TRUE(shownSettled);
    ASSERT_TRUE(test::waitFor([&] { return test::processGone(output->processId()); }));
    EXPECT_TRUE(alerts.isEmpty());

    const auto recording = test::CardRecording::read(record.path());
    ASSERT_TRUE(recording);
    ASSERT_FALSE(recording->frames.isEmpty());
    // Display times on the mode's frame grid (a frame the card missed on a loaded machine is
    // dropped, so the grid may have gaps).
    for (int i = 1; i < recording->frames.size(); ++i) {
        EXPECT_EQ(recording->frames[i].displayTime % 1001, 0);
        EXPECT_GT(recording->frames[i].displayTime, recording->frames[i - 1].displayTime);
    }
    const auto& firstShown = recording->frames.front();
    const auto& lastShown = recording->frames.back();
    const double msPerFrame = double(lastShown.shownNs - firstShown.shownNs) / 1e6
                              / (double(lastShown.displayTime - firstShown.displayTime) / 1001.0);
    EXPECT_NEAR(msPerFrame, 1001.0 / 30.0, 5.0);

    // The first frame with the changed pattern (for its timing), and the last picture shown,
    // compared with the pattern rendered without the link in between: pillarboxed, 1440 wide
    // from x = 240, on black.
    CardPicture expected;
    ASSERT_TRUE(expected.render(second, 1920, 1080));
    const std::uint8_t* expectedBgra = expected.data() + 5;
    const auto showsChange = [&](const QByteArray& picture) {
        const auto* bgra = reinterpret_cast<const std::uint8_t*>(picture.constData());
        return picture.size() == 1920 * 1080 * 4
               && std::abs(test::pixelAt(bgra, 1920, 240 + 360, 270).g
                           - test::pixelAt(expectedBgra, 1920, 240 + 360, 270).g)
                      < 24;
    };
    const test::ShownFrame* changedFrame = nullptr;
    QByteArray picture;
    for (const auto& frame : recording->frames) {
        if (frame.picture == "-")
            continue;
        picture = test::readFile(record.path() + "/" + frame.picture);
        if (!changedFrame && showsChange(picture))
            changedFrame = &frame;
    }
    ASSERT_NE(changedFrame, nullptr);
    ASSERT_TRUE(showsChange(picture));
    const auto* shownBgra = reinterpret_cast<const std::uint8_t*>(picture.constData());
    const std::vector<std::pair<int, int>> points = {
        {240 + 360, 270}, {240 + 1080, 270}, {240 + 360, 810}, {240 + 1080, 810}, // the quadrants
        {100, 540},       {1820, 540},       {239, 10},        {1680, 1070},     // the black bars
    };
    for (const auto& [x, y] : points) {
        const auto want = test::pixelAt(expectedBgra, 1920, x, y);
        const auto got = test::pixelAt(shownBgra, 1920, x, y);
        // Lossy coding moves colours a little; black stays black.
        EXPECT_NEAR(got.b, want.b, 24) << x << "," << y;
        EXPECT_NEAR(got.g, want.g, 24) << x << "," << y;
        EXPECT_NEAR(got.r, want.r, 24) << x << "," << y;
        EXPECT_EQ(got.a, 255) << x << "," << y;
    }

    // Both halves of the change reached the card output; from there the card shows the picture
    // after its three frames of preroll (more on a loaded machine) and plays the sound the
    // target delay later, within one frame. The sound can only come earlier by the time the first
    // block took to reach the card after playback began, which a loaded machine makes longer.
    const double frameMs = 1001.0 / 30.0;
    ASSERT_NE(probe->seenNs(), 0);
    ASSERT_NE(sound.toneArrivedNs(), 0);
    const double pictureMs = double(changedFrame->shownNs - probe->seenNs()) / 1e6;
    EXPECT_LE(pictureMs, 8 * frameMs);
    const QVector<qint16> samples = test::wavSamples(wav);
    const qsizetype loudAt =
        std::find_if(samples.begin(), samples.end(), [](qint16 s) { return std::abs(s) >= heard; }) - samples.begin();
    const double soundNs = double(recording->startNs) + double(loudAt / 2) * 1e9 / 48000.0;
    const double soundMs = (soundNs - double(sound.toneArrivedNs())) / 1e6;
    EXPECT_LE(soundMs, target + frameMs);
    EXPECT_GE(soundMs, target - 3 * frameMs);
    std::printf("target %d ms; from the card output: picture after %.1f ms, sound after %.1f ms; from the host's "
                "change: picture after %.1f ms, sound after %.1f ms\n",
                target, pictureMs, soundMs, double(changedFrame->shownNs - changedNs) / 1e6,
                (soundNs - double(changedNs)) / 1e6);
}

} // namespace
} // namespace kestrow

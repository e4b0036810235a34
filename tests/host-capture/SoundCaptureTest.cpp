/*
 * Runs real sound capture end to end: a tone plays on the sound server, ScreenCapturer hands sound
 * buffers to SoundSender, and the packets it sends are decoded and searched for the tone's pitch.
 * The second test uses the capturer alone, to pin down when its sound callback has to be set. Both
 * tests skip themselves without a display or the KESTROW_TEST_SERVICES variable.
 */
#include "TestSupport.h"
#include "TestTone.h"
#include "host/ScreenCapturer.h"
#include "host/SoundSender.h"

#include <atomic>
#include <mutex>

#include <opus/opus.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;

constexpr double toneHz = 880;

TEST(SoundCapture, ToneOnTheDefaultOutputArrivesAsNumberedOpusPackets)
{
    KESTROW_REQUIRE_DISPLAY();
    if (!std::getenv("KESTROW_TEST_SERVICES"))
        GTEST_SKIP() << "needs the sound server of scripts/with-services.sh";

    SoundSender sender;
    // Guards `packets`, so that the test can poll the count while the capture side may still be
    // adding to it.
    std::mutex mutex;
    std::vector<QByteArray> packets;
    sender.send = [&](const QByteArray& packet) {
        std::lock_guard lock(mutex);
        packets.push_back(packet);
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return packets.size();
    };

    test::TonePlayer tone(toneHz);
    ScreenCapturer capturer(std::make_shared<test::RecordingSink>());
    // Set before start(): a callback set later gets nothing, as the next test shows.
    capturer.onAudio = [&sender](const AudioSampleBuffer& buffer) { sender.push(buffer); };
    std::optional<CaptureResult> result;
    capturer.start([&result](const CaptureResult& r) { result = r; });
    ASSERT_TRUE(test::waitFor([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*result));
    // 75 packets: 1.5 s of sound.
    ASSERT_TRUE(test::waitFor([&] { return count() >= 75; }, 20s));
    capturer.stop();
    const std::size_t stopped = count();
    // The condition never holds, so this is a 200 ms pause that still runs the event loop and
    // gives late packets a chance to show up.
    test::waitFor([] { return false; }, 200ms);
    EXPECT_EQ(count(), stopped); // nothing after stop()

    std::lock_guard lock(mutex);
    EXPECT_EQ(packets[0].left(4), QByteArray::fromHex("00000001"));
    EXPECT_EQ(packets[1].left(4), QByteArray::fromHex("00000002"));
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_TRUE(decoder);
    std::vector<float> mono;
    // 5,760 frames are 120 ms at 48 kHz, the longest Opus packet, times two channels.
    std::vector<float> pcm(5760 * 2);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const QByteArray& packet = packets[i];
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.constData());
        const std::uint32_t seq = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16
            | std::uint32_t(bytes[2]) << 8 | bytes[3];
        EXPECT_EQ(seq, i + 1);
        const int frames = opus_decode_float(decoder, bytes + 4, int(packet.size() - 4), pcm.data(), 5760, 0);
        ASSERT_EQ(frames, 960);
        // The last 0.3 s, well after the tone reached the monitor.
        if (i + 15 >= packets.size()) {
            // With 75 packets this takes indexes 60 to 74: 15 x 960 = 14,400 mono samples.
            for (int f = 0; f < frames; ++f)
                mono.push_back((pcm[std::size_t(2 * f)] + pcm[std::size_t(2 * f + 1)]) / 2);
        }
    }
    opus_decoder_destroy(decoder);
    EXPECT_NEAR(test::dominantFrequency(mono, 48000), toneHz, 10);
}

TEST(SoundCapture, OnAudioSetAfterStartGetsNothing)
{
    KESTROW_REQUIRE_DISPLAY();
    if (!std::getenv("KESTROW_TEST_SERVICES"))
        GTEST_SKIP() << "needs the sound server of scripts/with-services.sh";
    test::TonePlayer tone(toneHz);
    auto sink = std::make_shared<test::RecordingSink>();
    ScreenCapturer capturer(sink);
    std::atomic<int> buffers{0};
    std::optional<CaptureResult> result;
    capturer.start([&result](const CaptureResult& r) { result = r; });
    capturer.onAudio = [&buffers](const AudioSampleBuffer&) { ++buffers; };
    // Waiting for a picture proves that capture ran; otherwise a count of zero buffers would mean
    // nothing.
    ASSERT_TRUE(test::waitFor([&] { return result.has_value() && sink->count() > 0; }));
    test::waitFor([] { return false; }, 500ms);
    capturer.stop();
    EXPECT_EQ(buffers, 0);
}

} // namespace
} // namespace kestrow

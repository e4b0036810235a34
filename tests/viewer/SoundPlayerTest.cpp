// The sound player: packet limits, priming, the backlog bound, the 16-bit tap, restarting, and
// a real round trip through the sound server's null sink.
#include "TempHome.h"
#include "viewer/SoundPlayer.h"

#include <gtest/gtest.h>
#include <opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

namespace kestrow::test {
namespace {

// Records what the player writes; the test says how much is still queued.
struct FakeOutput final : SoundOutput {
    // The player owns its output through a unique_ptr, so the test keeps a second handle on this
    // state to read it from outside. FakeOutput takes the mutex for the counters, the writes and
    // the failure text, while queued is atomic and is read without it.
    struct Shared {
        std::mutex mutex;
        int starts = 0;
        int stops = 0;
        std::vector<std::vector<float>> writes;
        std::atomic<std::size_t> queued{0};
        QString failure;
    };
    explicit FakeOutput(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    QString start() override
    {
        std::lock_guard lock(shared->mutex);
        ++shared->starts;
        // An empty text reports success. Any other text is the reason the output could not start,
        // and the player then writes nothing for that packet.
        return shared->failure;
    }
    void stop() override
    {
        std::lock_guard lock(shared->mutex);
        ++shared->stops;
    }
    void write(const float* interleaved, std::size_t frames) override
    {
        std::lock_guard lock(shared->mutex);
        // A frame is one left and one right sample, so 960 frames copy 1920 floats. The copy lets
        // a test look at the samples after the call has returned.
        shared->writes.emplace_back(interleaved, interleaved + frames * 2);
    }
    std::size_t queuedFrames() const override { return shared->queued; }
    std::shared_ptr<Shared> shared;
};

// 20 ms Opus packets of a sine tone, numbered as the host numbers them.
class ToneEncoder {
public:
    explicit ToneEncoder(double hz = 660, float level = 0.5f) : hz_(hz), level_(level)
    {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    }
    ~ToneEncoder() { opus_encoder_destroy(encoder_); }
    QByteArray next()
    {
        std::vector<float> pcm(960 * 2);
        // n_ runs on from packet to packet, so the sine has no jump in phase at packet borders.
        // 960 frames at 48000 Hz are 20 ms.
        for (int i = 0; i < 960; ++i, ++n_)
            pcm[2 * i] = pcm[2 * i + 1] = level_ * float(std::sin(2 * std::numbers::pi * hz_ * double(n_) / 48000));
        unsigned char data[4000];
        const int bytes = opus_encode_float(encoder_, pcm.data(), 960, data, sizeof data);
        QByteArray packet(4, '\0');
        // The low byte of the number goes last, so the first packet starts with 0, 0, 0, 1. Only
        // this byte is filled in, which is enough for the longest run here: 5 s at 20 ms a packet
        // is at most 250 packets.
        packet[3] = char(++seq_);
        return packet + QByteArray(reinterpret_cast<const char*>(data), bytes);
    }

private:
    OpusEncoder* encoder_ = nullptr;
    double hz_;
    float level_;
    std::int64_t n_ = 0;
    int seq_ = 0;
};

class SoundPlayerTest : public testing::Test {
protected:
    // Declared before the player, because members are initialised in order and the player's output
    // takes this pointer.
    std::shared_ptr<FakeOutput::Shared> out = std::make_shared<FakeOutput::Shared>();
    SoundPlayer player{std::make_unique<FakeOutput>(out)};
    ToneEncoder tone;

    std::vector<std::size_t> writtenFrames()
    {
        // Draining comes before the lock: FakeOutput::write takes the same mutex, so a write that
        // drain() waits for could not finish while the test held it.
        player.drain();
        std::lock_guard lock(out->mutex);
        std::vector<std::size_t> frames;
        for (const auto& w : out->writes)
            frames.push_back(w.size() / 2);
        return frames;
    }
};

TEST_F(SoundPlayerTest, PacketsOutsideTheSizeLimitsAreIgnored)
{
    // Four bytes are a sequence number with no Opus data behind it, and 4000 bytes lie above the
    // upper limit. Neither is counted as a packet.
    player.receive(QByteArray(4, '\0'));
    player.receive(QByteArray(4000, '\0'));
    player.drain();
    EXPECT_EQ(player.packets(), 0);
    // Four bytes of sequence and a one-byte Opus packet (a lost frame, played as a gap).
    player.receive(QByteArray(4, '\0') + QByteArray(1, char(0x08)));
    player.drain();
    EXPECT_EQ(player.packets(), 1);
}

TEST_F(SoundPlayerTest, TheFirstSoundWaitsBehindSixtyMillisecondsOfSilence)
{
    player.receive(tone.next());
    player.receive(tone.next());
    // The silence is a single write of 2880 frames, 60 ms at 48000 Hz, and comes once: the second
    // packet adds just its own 960 frames.
    EXPECT_EQ(writtenFrames(), (std::vector<std::size_t>{2880, 960, 960}));
    // Taken only after writtenFrames() has returned, since that locks the same mutex and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(out->mutex);
    EXPECT_TRUE(std::all_of(out->writes[0].begin(), out->writes[0].end(), [](float s) { return s == 0; }));
    EXPECT_EQ(out->starts, 1);
}

TEST_F(SoundPlayerTest, ABacklogOverTwelveThousandFramesDropsThePacket)
{
    player.receive(tone.next());
    // The bound itself is still accepted: 12000 queued frames (250 ms) let a packet through, and
    // 12001 do not.
    out->queued = 12000;
    player.receive(tone.next());
    // The second packet has to be handled before the figure rises, or it could meet 12001 and be
    // dropped as well.
    player.drain();
    out->queued = 12001;
    player.receive(tone.next());
    EXPECT_EQ(writtenFrames(), (std::vector<std::size_t>{2880, 960, 960}));
    // The dropped packet still counts as received, so packets() is 3 while just two blocks of 960
    // frames were written.
    EXPECT_EQ(player.dropped(), 1);
    EXPECT_EQ(player.packets(), 3);
}

TEST_F(SoundPlayerTest, AfterStopTheNextPacketStartsAndPrimesAgain)
{
    player.receive(tone.next());
    player.stop();
    player.receive(tone.next());
    // The first packet is expected in full although nothing drains before stop(). The packet after
    // it opens the output a second time and gets a fresh 2880 frames of silence.
    EXPECT_EQ(writtenFrames(), (std::vector<std::size_t>{2880, 960, 2880, 960}));
    std::lock_guard lock(out->mutex);
    EXPECT_EQ(out->starts, 2);
    EXPECT_EQ(out->stops, 1);
}

TEST_F(SoundPlayerTest, AnOutputThatCannotStartIsTriedAgainByTheNextPacket)
{
    out->failure = QStringLiteral("no sound server");
    player.receive(tone.next());
    // The first packet must meet the failure before it is cleared. Otherwise it could start the
    // output itself and the writes would be 2880, 960, 960. The packet that failed is not kept for
    // later, so one block of 960 is expected.
    player.drain();
    out->failure.clear();
    player.receive(tone.next());
    EXPECT_EQ(writtenFrames(), (std::vector<std::size_t>{2880, 960}));
}

TEST_F(SoundPlayerTest, TheCardTapGetsSixteenBitStereoWhileTheOutputIsSilent)
{
    std::mutex mutex;
    QList<QByteArray> tapped;
    player.setTap([&](const QByteArray& pcm) {
        std::lock_guard lock(mutex);
        tapped.append(pcm);
    });
    player.setMuted(true);
    for (int i = 0; i < 5; ++i)
        player.receive(tone.next());
    player.drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(tapped.size(), 5);
    // 960 frames of two channels at two bytes a sample make 3840 bytes.
    EXPECT_EQ(tapped[0].size(), 960 * 4);
    // The tone is in the tap, not in the output.
    const auto* samples = reinterpret_cast<const std::int16_t*>(tapped[4].constData());
    // A level of 0.5 peaks near 16383, so 8000 leaves room for the lossy codec. The fifth packet
    // is checked rather than the first because Opus output starts with a short delay.
    EXPECT_GT(*std::max_element(samples, samples + 960 * 2), 8000);
    std::lock_guard outLock(out->mutex);
    // Muting replaces samples by zeros, so both the priming block and the packets' blocks have to
    // be silent.
    for (const auto& w : out->writes)
        EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float s) { return s == 0; }));
}

TEST(SoundPlayerPcm16, SamplesSaturateAndTruncateTowardZero)
{
    const float in[] = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, NAN};
    // The second argument counts stereo frames: eight samples are 4 frames, hence 16 bytes.
    const QByteArray out = SoundPlayer::toPcm16(in, 4);
    ASSERT_EQ(out.size(), 16);
    std::int16_t s[8];
    std::memcpy(s, out.constData(), sizeof s);
    // Samples are limited to the range -1 to 1 and scaled by 32767, so -1.5 gives -32767 and not
    // -32768. 0.5 gives 16383.5, which is cut to 16383, and -0.5 gives -16383 rather than the next
    // lower number. NaN becomes 0.
    EXPECT_EQ(std::vector<std::int16_t>(s, s + 8), (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32767, 0, 0}));
    EXPECT_EQ(std::uint8_t(out[0]), 0xff); // little-endian
    EXPECT_EQ(std::uint8_t(out[1]), 0x7f);
}

// Through the real sound server: what the player plays is heard on the null sink's monitor.
TEST(SoundPlayerPulse, TheToneIsPlayedOnTheDefaultOutput)
{
    // Recorded as any program would: the screen-sound capture leaves our own playback out.
    std::mutex mutex;
    double peak = 0;
    std::size_t recorded = 0;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int failure = 0;
    pa_simple* in = pa_simple_new(nullptr, "Kestrow test", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "listen", &spec,
                                  nullptr, nullptr, &failure);
    if (!in) {
        // Without a sound server the test is skipped, except where the environment promises one:
        // there its absence is a failure.
        if (servicesExpected())
            FAIL() << pa_strerror(failure);
        GTEST_SKIP() << pa_strerror(failure);
    }
    std::atomic<bool> done{false};
    std::thread listener([&] {
        std::vector<float> block(480 * 2);
        // Each read blocks until 480 frames, 10 ms, have arrived, so done is looked at between
        // blocks. A read error ends the thread too.
        while (!done && pa_simple_read(in, block.data(), block.size() * sizeof(float), nullptr) == 0) {
            std::lock_guard lock(mutex);
            recorded += 480;
            for (float v : block)
                peak = std::max(peak, double(std::abs(v)));
        }
    });
    // Ends the listener on every way out, including a failed ASSERT, which returns from the test;
    // destroying a thread that is still joinable would terminate the program. The order matters:
    // the flag lets the loop end, the join waits for its last read, and only then is the
    // connection freed.
    struct Stop {
        std::atomic<bool>& done;
        std::thread& listener;
        pa_simple* in;
        ~Stop()
        {
            done = true;
            listener.join();
            pa_simple_free(in);
        }
    } stop{done, listener, in};
    // A sound server that was just started may take a moment before its sink runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto running = [&] {
        std::lock_guard lock(mutex);
        return recorded > 0;
    };
    while (!running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running());
    SoundPlayer player;
    ToneEncoder tone(660, 0.5f);
    // Paced like the network delivers it, one packet each 20 ms, for up to 5 s.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto heard = [&] {
        std::lock_guard lock(mutex);
        // Well under the tone's level of 0.5, to allow for coding and mixing losses, yet far above
        // silence.
        return peak > 0.2;
    };
    while (!heard() && std::chrono::steady_clock::now() < until) {
        player.receive(tone.next());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(heard());
}

} // namespace
} // namespace kestrow::test

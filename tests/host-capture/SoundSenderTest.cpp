/*
 * Feeds SoundSender made-up sine buffers, without a sound server, and checks the packets it passes
 * to `send`. Each packet is a four-byte big-endian sequence number followed by an Opus payload of
 * 20 ms. The tests cover cutting the input into packets, sequence wrap-around, format changes and
 * rejected input. Packets arrive before push() returns, so the tests look at them without waiting.
 */
#include "host/SoundSender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <opus/opus.h>

namespace kestrow {
namespace {

// Interleaved samples with the same value in each channel. The phase starts at zero on each call,
// so buffers pushed in a row need not join smoothly; these tests check packet counts and lengths,
// not pitch.
AudioSampleBuffer tone(int rate, int channels, int frames, double hz = 440)
{
    AudioSampleBuffer buffer;
    buffer.sampleRate = rate;
    buffer.channels = channels;
    buffer.samples.resize(std::size_t(frames) * std::size_t(channels));
    for (int i = 0; i < frames; ++i) {
        const float v = float(0.3 * std::sin(2 * std::numbers::pi * hz * i / rate));
        for (int c = 0; c < channels; ++c)
            buffer.samples[std::size_t(i * channels + c)] = v;
    }
    return buffer;
}

std::uint32_t sequenceOf(const QByteArray& packet)
{
    // Read as unsigned, because a byte of 0x80 or more would otherwise be sign-extended and spoil
    // the higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(packet.constData());
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// Frames of 48 kHz stereo sound in one packet's Opus payload.
int decodedFrames(const QByteArray& packet)
{
    int error = 0;
    // A new decoder for each packet keeps the count independent of earlier packets. A decoding
    // error comes back as a negative number, which fails the comparison with 960.
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<float> pcm(5760 * 2);
    const int frames = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(packet.constData()) + 4,
                                         int(packet.size() - 4), pcm.data(), 5760, 0);
    opus_decoder_destroy(decoder);
    return frames;
}

struct Collected {
    std::vector<QByteArray> packets;
    void attach(SoundSender& sender)
    {
        // The callback keeps a pointer to this object, so it must stay in place for as long as the
        // sender may send.
        sender.send = [this](const QByteArray& packet) { packets.push_back(packet); };
    }
};

TEST(SoundSender, NumbersPacketsFromOneAndFramesEachAsSequencePlusOpus)
{
    SoundSender sender;
    Collected out;
    out.attach(sender);
    sender.push(tone(48000, 2, 960 * 3));
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(out.packets[0].left(4), QByteArray::fromHex("00000001"));
    EXPECT_EQ(out.packets[1].left(4), QByteArray::fromHex("00000002"));
    EXPECT_EQ(sender.packets, 3);
    for (const auto& packet : out.packets) {
        EXPECT_GT(packet.size(), 4);
        EXPECT_LE(packet.size(), 4 + SoundSender::maxPacketBytes);
        EXPECT_EQ(decodedFrames(packet), 960); // 20 ms each
    }
}

TEST(SoundSender, KeepsPartialFramesForTheNextPush)
{
    SoundSender sender;
    Collected out;
    out.attach(sender);
    sender.push(tone(48000, 2, 480));
    EXPECT_TRUE(out.packets.empty());
    sender.push(tone(48000, 2, 700));
    EXPECT_EQ(out.packets.size(), 1u); // 1,180 frames: one packet, 220 frames wait
    // 220 waiting frames + 740 = 960, exactly one more packet with nothing left over.
    sender.push(tone(48000, 2, 740));
    EXPECT_EQ(out.packets.size(), 2u);
}

TEST(SoundSender, SequenceWrapsAfterTheLargest32BitNumber)
{
    SoundSender sender;
    Collected out;
    out.attach(sender);
    // `seq` holds the last number used, so the next packet gets 4294967295 and the one after it
    // wraps to 0.
    sender.seq = 4294967294u;
    sender.push(tone(48000, 2, 960 * 3));
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(sequenceOf(out.packets[0]), 4294967295u);
    EXPECT_EQ(sequenceOf(out.packets[1]), 0u);
    EXPECT_EQ(sequenceOf(out.packets[2]), 1u);
}

TEST(SoundSender, NewFormatRebuildsTheEncoderAndKeepsNumbering)
{
    SoundSender sender;
    Collected out;
    out.attach(sender);
    sender.push(tone(48000, 2, 960));
    sender.push(tone(24000, 1, 480)); // 20 ms of mono at 24 kHz
    sender.push(tone(44100, 2, 4410)); // Opus cannot take 44.1 kHz: dropped
    sender.push(tone(48000, 2, 960));
    ASSERT_EQ(out.packets.size(), 3u);
    // The numbers run on without a gap: neither the new formats nor the dropped buffer restarts
    // the count or uses up a number.
    EXPECT_EQ(sequenceOf(out.packets[0]), 1u);
    EXPECT_EQ(sequenceOf(out.packets[1]), 2u);
    EXPECT_EQ(sequenceOf(out.packets[2]), 3u);
    // Whatever the input, the viewer's 48 kHz stereo decoder gets 20 ms per packet.
    for (const auto& packet : out.packets)
        EXPECT_EQ(decodedFrames(packet), 960);
}

TEST(SoundSender, IgnoresInvalidAndEmptyBuffers)
{
    SoundSender sender;
    Collected out;
    out.attach(sender);
    AudioSampleBuffer odd = tone(48000, 2, 960);
    // Leaves 1,919 samples, which two channels cannot share evenly.
    odd.samples.pop_back(); // not a whole number of frames
    sender.push(odd);
    sender.push(AudioSampleBuffer{48000, 2, {}});
    sender.push(AudioSampleBuffer{0, 2, std::vector<float>(1920)});
    EXPECT_TRUE(out.packets.empty());
    // Rejected input must not use up a sequence number either.
    EXPECT_EQ(sender.seq, 0u);
}

} // namespace
} // namespace kestrow

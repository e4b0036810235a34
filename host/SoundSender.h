#pragma once
#include "SoundFormat.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct OpusEncoder;

namespace kestrow {

// Encodes the captured sound as Opus (20 ms packets, 160 kbit/s) and frames each packet for the
// "audio" channel: a 4-byte big-endian sequence number, then the Opus packet. Runs on the sound
// capture's thread, one buffer at a time.
class SoundSender {
public:
    SoundSender();
    ~SoundSender();
    SoundSender(const SoundSender&) = delete;
    SoundSender& operator=(const SoundSender&) = delete;

    // Encodes what fills whole 20 ms frames and keeps the rest for the next push.
    void push(const AudioSampleBuffer& buffer);

    // Where finished packets go (the peer link's sendAudio).
    std::function<void(const QByteArray&)> send;
    // Number of the last packet sent; the first packet carries 1.
    std::uint32_t seq = 0;
    // Packets sent.
    std::int64_t packets = 0;

    static constexpr int bitRate = 160000;
    static constexpr int maxPacketBytes = 1500;

private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };
    bool prepare(const AudioSampleBuffer& buffer);

    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    std::optional<std::pair<int, int>> inputFormat_; // sample rate, channels
    std::vector<float> pending_;                      // less than one frame, interleaved
};

} // namespace kestrow

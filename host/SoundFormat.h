#pragma once
#include <QString>

#include <cstddef>
#include <vector>

namespace kestrow {

// The two sound formats host and viewer share.
namespace SoundFormat {

struct Format {
    enum class Encoding { float32, opus };
    Encoding encoding = Encoding::float32;
    int sampleRate = 0;
    int channels = 0;
    bool interleaved = false;
    int framesPerPacket = 0; // opus only

    bool operator==(const Format&) const = default;
};

// 32-bit float samples, 48,000 Hz, stereo, one buffer per channel: what the viewer decodes into.
inline constexpr Format pcm{Format::Encoding::float32, 48000, 2, false, 0};
// Opus, 48,000 Hz, stereo, 960 frames (20 ms) per packet.
inline constexpr Format opus{Format::Encoding::opus, 48000, 2, false, 960};

} // namespace SoundFormat

// Captured sound: interleaved 32-bit float samples at some rate and channel count.
struct AudioSampleBuffer {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;

    std::size_t frames() const { return channels > 0 ? samples.size() / std::size_t(channels) : 0; }
    bool isValid() const
    {
        return sampleRate > 0 && channels > 0 && samples.size() % std::size_t(channels) == 0;
    }
    // "2 ch, 44100 Hz, Float32, interleaved"
    QString formatDescription() const
    {
        return QStringLiteral("%1 ch, %2 Hz, Float32, interleaved").arg(channels).arg(sampleRate);
    }
};

} // namespace kestrow

#include "SoundSender.h"

#include "core/Log.h"

#include <opus/opus.h>

namespace kestrow {

void SoundSender::EncoderDeleter::operator()(OpusEncoder* encoder) const
{
    opus_encoder_destroy(encoder);
}

SoundSender::SoundSender() = default;
SoundSender::~SoundSender() = default;

bool SoundSender::prepare(const AudioSampleBuffer& buffer)
{
    const std::pair format(buffer.sampleRate, buffer.channels);
    if (encoder_ && inputFormat_ == format)
        return true;
    // A new format: a new encoder; samples kept from the old format are dropped with it.
    inputFormat_ = format;
    encoder_.reset();
    pending_.clear();
    int error = OPUS_OK;
    // Opus takes 8, 12, 16, 24 or 48 kHz, mono or stereo; the decoder gives 48 kHz stereo back.
    // The low-delay mode looks 2.5 ms ahead instead of 6.5; at this bit rate it loses nothing
    // one would hear.
    OpusEncoder* encoder = opus_encoder_create(buffer.sampleRate, buffer.channels,
                                               OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder || error != OPUS_OK) {
        if (encoder)
            opus_encoder_destroy(encoder);
        klog("host: cannot encode sound in format " + buffer.formatDescription());
        return false;
    }
    encoder_.reset(encoder);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
    return true;
}

void SoundSender::push(const AudioSampleBuffer& buffer)
{
    if (!buffer.isValid() || buffer.frames() == 0)
        return;
    if (!prepare(buffer))
        return;
    const std::size_t frameSamples = std::size_t(buffer.sampleRate / 50) * std::size_t(buffer.channels);
    pending_.insert(pending_.end(), buffer.samples.begin(), buffer.samples.end());

    std::vector<QByteArray> encoded;
    std::size_t used = 0;
    unsigned char out[maxPacketBytes];
    bool failed = false;
    while (pending_.size() - used >= frameSamples) {
        const opus_int32 bytes = opus_encode_float(encoder_.get(), pending_.data() + used,
                                                   buffer.sampleRate / 50, out, maxPacketBytes);
        used += frameSamples;
        if (bytes < 1) {
            failed = true;
            break;
        }
        encoded.emplace_back(reinterpret_cast<const char*>(out), bytes);
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
    // A failed encoding sends nothing of this buffer and leaves the numbering alone.
    if (failed)
        return;
    for (const QByteArray& opusPacket : encoded) {
        ++seq; // wraps from 4,294,967,295 to 0
        QByteArray packet(4, Qt::Uninitialized);
        packet[0] = char(seq >> 24);
        packet[1] = char(seq >> 16);
        packet[2] = char(seq >> 8);
        packet[3] = char(seq);
        packet.append(opusPacket);
        ++packets;
        if (send)
            send(packet);
    }
}

} // namespace kestrow

/*
 * Decodes Opus packets and writes the sound to an output, starting it with the first packet.
 * receive(), stop() and the setters only submit tasks to queue_, so the output, tap and mute state
 * are used in the order of the calls and need no lock. play() does the work for each packet.
 */
#include "SoundPlayer.h"

#include "core/Log.h"
#include "host/SoundFormat.h"
#include "platform/PulsePlayback.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrow {
namespace {

class PulseOutput final : public SoundOutput {
public:
    QString start() override { return playback_.start(); }
    void stop() override { playback_.stop(); }
    void write(const float* interleaved, std::size_t frames) override { playback_.write(interleaved, frames); }
    std::size_t queuedFrames() const override { return playback_.queuedFrames(); }

private:
    pulse::Playback playback_;
};

constexpr int channels = SoundFormat::pcm.channels;

} // namespace

SoundPlayer::SoundPlayer(std::unique_ptr<SoundOutput> output)
    : output_(output ? std::move(output) : std::make_unique<PulseOutput>())
{
    int error = 0;
    // Without a decoder play() returns at once and the player stays silent.
    decoder_ = opus_decoder_create(SoundFormat::opus.sampleRate, channels, &error);
    if (error != OPUS_OK)
        decoder_ = nullptr;
}

SoundPlayer::~SoundPlayer()
{
    // Stopped in the queue, behind packets still waiting; after the drain no task is using the
    // decoder and it can be destroyed.
    queue_.submit([this] {
        if (started_)
            output_->stop();
    });
    queue_.drain();
    if (decoder_)
        opus_decoder_destroy(decoder_);
}

void SoundPlayer::receive(const QByteArray& packet)
{
    // The minimum leaves at least one byte after the sequence number.
    if (packet.size() < minPacketBytes || packet.size() > maxPacketBytes)
        return;
    // The sequence number is not needed: packets play in arrival order.
    QByteArray payload = packet.mid(4);
    queue_.submit([this, payload = std::move(payload)] { play(payload); });
}

void SoundPlayer::stop()
{
    queue_.submit([this] {
        if (!started_)
            return;
        output_->stop();
        // The next packet starts the output again, with fresh silence in front.
        started_ = false;
    });
}

void SoundPlayer::setTap(std::function<void(const QByteArray&)> tap)
{
    queue_.submit([this, tap = std::move(tap)]() mutable { tap_ = std::move(tap); });
}

void SoundPlayer::setMuted(bool muted)
{
    queue_.submit([this, muted] { muted_ = muted; });
}

void SoundPlayer::play(const QByteArray& payload)
{
    if (!decoder_)
        return;
    ++packets_;
    if (!started_) {
        // started_ stays false after a failure, so each further packet tries again.
        if (const QString error = output_->start(); !error.isEmpty()) {
            klog(QStringLiteral("viewer: sound output failed: ") + error);
            return;
        }
        started_ = true;
        const std::vector<float> silence(primingFrames * channels, 0.0f);
        output_->write(silence.data(), primingFrames);
    }
    // 12,000 frames at 48,000 Hz are 250 ms. A dropped packet never reaches the decoder.
    if (output_->queuedFrames() > maxQueuedFrames) {
        ++dropped_;
        return;
    }
    thread_local std::vector<float> pcm(std::size_t(maxBlockFrames) * channels);
    const int frames = opus_decode_float(decoder_, reinterpret_cast<const unsigned char*>(payload.constData()),
                                         opus_int32(payload.size()), pcm.data(), maxBlockFrames, 0);
    if (frames <= 0)
        return;
    // Comes before muting, so the tap gets the real sound.
    if (tap_)
        tap_(toPcm16(pcm.data(), std::size_t(frames)));
    // Silence is still written, which keeps the output's queue moving at the same pace.
    if (muted_)
        std::fill_n(pcm.begin(), std::size_t(frames) * channels, 0.0f);
    output_->write(pcm.data(), std::size_t(frames));
}

QByteArray SoundPlayer::toPcm16(const float* interleaved, std::size_t frames)
{
    QByteArray bytes(qsizetype(frames * channels * 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < frames * channels; ++i) {
        // 0.5 gives 16383, and -1 or less gives -32767. Only NaN differs from itself.
        const float x = interleaved[i];
        // NaN counts as silence.
        const auto sample = x >= 1.0f ? std::int16_t(32767) : x == x ? std::int16_t(std::max(x, -1.0f) * 32767.0f) : std::int16_t(0);
        out[2 * i] = static_cast<unsigned char>(sample & 0xff);
        out[2 * i + 1] = static_cast<unsigned char>((sample >> 8) & 0xff);
    }
    return bytes;
}

} // namespace kestrow

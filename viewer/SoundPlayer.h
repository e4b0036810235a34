#pragma once
#include "core/SerialQueue.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

struct OpusDecoder;

namespace kestrow {

// Where decoded sound goes: interleaved float stereo at 48,000 Hz, and how much of it is still
// to be heard. The default plays through the sound server; tests put their own in.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // An empty text when playing can begin, otherwise why not.
    virtual QString start() = 0;
    virtual void stop() = 0;
    virtual void write(const float* interleaved, std::size_t frames) = 0;
    virtual std::size_t queuedFrames() const = 0;
};

// Plays the host's sound: each audio packet (4-byte sequence number, then one Opus packet) is
// decoded on the player's own thread and queued on the output behind 60 ms of silence at the
// start, with the backlog kept under about a quarter of a second by dropping packets. While a
// card output takes the sound, each decoded block also goes to its tap as 16-bit stereo and the
// local output plays silence.
class SoundPlayer {
public:
    explicit SoundPlayer(std::unique_ptr<SoundOutput> output = nullptr);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Any thread; only hands the packet to the player's thread.
    void receive(const QByteArray& packet);
    void stop();

    // The card output's hooks: the tap is called on the player's thread.
    void setTap(std::function<void(const QByteArray& pcm16)> tap);
    void setMuted(bool muted);

    long packets() const { return packets_; }
    long dropped() const { return dropped_; }
    // Waits until every packet received so far was handled (tests).
    void drain() { queue_.drain(); }

    // Left then right sample per frame, signed 16-bit little-endian, saturating at full scale.
    static QByteArray toPcm16(const float* interleaved, std::size_t frames);

    static constexpr std::size_t maxQueuedFrames = 12000;
    static constexpr std::size_t primingFrames = 2880;
    static constexpr int maxBlockFrames = 4096;
    static constexpr int minPacketBytes = 5;
    static constexpr int maxPacketBytes = 3999;

private:
    void play(const QByteArray& payload);

    std::unique_ptr<SoundOutput> output_;
    OpusDecoder* decoder_ = nullptr;
    bool started_ = false;
    std::atomic<long> packets_{0};
    std::atomic<long> dropped_{0};
    std::function<void(const QByteArray&)> tap_;
    bool muted_ = false;
    SerialQueue queue_{"kestrow.sound"}; // last: its thread stops before the rest goes
};

} // namespace kestrow

#pragma once
#include <QString>

#include <cstddef>
#include <memory>

namespace kestrow::pulse {

// Plays interleaved 32-bit float stereo at 48,000 Hz on the default output, with a small server
// buffer, and tells how much written sound has not been heard yet. Writing never waits. Calls
// come from one thread at a time (the sound player's).
class Playback {
public:
    Playback();
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Connects and opens the stream; an empty text on success, otherwise what went wrong.
    QString start();
    void stop();
    bool running() const;
    bool write(const float* interleaved, std::size_t frames);
    // Frames written and not played yet.
    std::size_t queuedFrames() const;

    // The role our playback stream carries, so that it can be told apart from the desktop's sound.
    static constexpr const char* role = "kestrow-remote";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrow::pulse

#pragma once
#include "core/Clock.h"
#include "core/VideoFrame.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrow {

// Hands pictures to a video track's source and, on a still screen, sends the last picture again
// every 0.5 s once nothing new came for 0.4 s, so the track keeps carrying pictures.
class FramePusher {
public:
    explicit FramePusher(std::shared_ptr<VideoFrameSink> source);
    virtual ~FramePusher();
    FramePusher(const FramePusher&) = delete;
    FramePusher& operator=(const FramePusher&) = delete;

    // Sends one picture, stamped now; `remember` keeps it for re-sending. Any thread.
    void push(const VideoFrame& buffer, bool remember);
    // The re-send timer (main thread).
    void startRepeating();
    void stopRepeating();

    static constexpr std::chrono::milliseconds repeatInterval{500};
    static constexpr std::int64_t stillAfterMs = 400;

protected:
    std::shared_ptr<VideoFrameSink> source_;

private:
    void repeat();

    std::mutex lock_;
    std::optional<VideoFrame> last_;                                   // guarded by lock_
    std::int64_t lastAt_ = std::numeric_limits<std::int64_t>::min();   // guarded by lock_
    std::int64_t lastStampNs_ = 0;                                     // guarded by lock_
    Timer timer_;
};

} // namespace kestrow

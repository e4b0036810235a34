/*
 * Stamps pictures and forwards them to the sink. Fresh pictures and the timer's repeats both go
 * through push(), so they share one lock and one strictly rising series of stamps.
 */
#include "FramePusher.h"

#include <algorithm>
#include <chrono>

namespace kestrow {

FramePusher::FramePusher(std::shared_ptr<VideoFrameSink> source)
    : source_(std::move(source))
{
}

FramePusher::~FramePusher() = default;

void FramePusher::push(const VideoFrame& buffer, bool remember)
{
    VideoFrame frame = buffer; // shares the pixels
    {
        std::lock_guard guard(lock_);
        if (remember) {
            last_ = buffer;
            lastAt_ = Clock::current().monotonicMs();
        }
        // Time since boot; a repeated picture is always stamped later than the one it repeats.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        // With a last stamp of 1000 and a clock still at 1000, this gives 1001.
        lastStampNs_ = std::max(now, lastStampNs_ + 1);
        frame.timestampNs = lastStampNs_;
    }
    if (source_)
        source_->pushFrame(frame);
}

void FramePusher::startRepeating()
{
    timer_.startRepeating(repeatInterval, [this] { repeat(); });
}

void FramePusher::stopRepeating()
{
    timer_.stop();
    std::lock_guard guard(lock_);
    last_.reset();
}

void FramePusher::repeat()
{
    std::optional<VideoFrame> still;
    {
        std::lock_guard guard(lock_);
        // last_ is tested first: before any picture is remembered, lastAt_ is the lowest 64-bit
        // value and subtracting it would overflow.
        if (last_ && Clock::current().monotonicMs() - lastAt_ > stillAfterMs)
            still = last_;
    }
    // push() takes lock_ itself, so the copy is sent after the guard above has gone.
    if (still)
        push(*still, false);
}

} // namespace kestrow

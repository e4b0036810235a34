/*
 * Works on picture times in nanoseconds: one class counts the pictures of the last second, one
 * thins them to a rate and one counts unusually long gaps. Each object guards its state with its
 * own mutex.
 */
#include "FrameTiming.h"

#include <algorithm>
#include <time.h>

namespace kestrow {

std::int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void FrameRateMeter::prune(std::int64_t nowNs)
{
    while (!times_.empty() && times_.front() <= nowNs - 1'000'000'000)
        times_.pop_front();
}

void FrameRateMeter::note(std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    times_.push_back(nowNs);
    ++total_;
    prune(nowNs);
}

double FrameRateMeter::rate(std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    prune(nowNs);
    return double(times_.size());
}

std::uint64_t FrameRateMeter::total()
{
    std::lock_guard lock(mutex_);
    return total_;
}

void FrameRateLimiter::setMaxFps(int maxFps)
{
    std::lock_guard lock(mutex_);
    intervalNs_ = maxFps > 0 ? 1'000'000'000 / maxFps : 0;
}

bool FrameRateLimiter::admit(std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    if (intervalNs_ == 0)
        return true;
    const std::int64_t early = intervalNs_ * 4 / 10;
    if (any_ && nowNs < next_ - early)
        return false;
    // At 30 fps the interval is 33.3 ms and early is 13.3 ms: after a picture at 0, one at 16.7 ms
    // is refused and one at 33.3 ms passes, moving next_ to 66.7 ms. After a pause nowNs - early
    // wins, so missed slots are not made up.
    next_ = (any_ ? std::max(next_, nowNs - early) : nowNs) + intervalNs_;
    any_ = true;
    return true;
}

void FreezeCounter::note(std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    if (last_ != 0) {
        const double gap = double(nowNs - last_);
        // The first ten gaps only build the average. At a 33 ms average a gap must exceed 183 ms,
        // at 100 ms it must exceed 300 ms.
        if (gaps_ >= 10 && gap > 3 * averageGapNs_ && gap > averageGapNs_ + 150e6)
            ++freezes_;
        // A slowly moving average, so one long gap does not hide the next.
        averageGapNs_ = gaps_ == 0 ? gap : averageGapNs_ * 0.95 + gap * 0.05;
        ++gaps_;
    }
    last_ = nowNs;
}

std::uint64_t FreezeCounter::freezes()
{
    std::lock_guard lock(mutex_);
    return freezes_;
}

} // namespace kestrow

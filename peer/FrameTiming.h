#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

namespace kestrow {

// Nanoseconds on the monotonic clock, the clock of frame timestamps.
std::int64_t monotonicNs();

// Pictures per second over the last second; any thread.
class FrameRateMeter {
public:
    void note(std::int64_t nowNs);
    double rate(std::int64_t nowNs);
    std::uint64_t total();

private:
    void prune(std::int64_t nowNs);
    std::mutex mutex_;
    std::deque<std::int64_t> times_;
    std::uint64_t total_ = 0;
};

// Lets at most `maxFps` pictures a second through. Timing jitter of the source is tolerated: a
// picture is let through when at least three quarters of the interval have passed since the
// previous one, so a source running at the limit keeps all its pictures and one running at twice
// the limit loses every other one.
class FrameRateLimiter {
public:
    void setMaxFps(int maxFps);
    bool admit(std::int64_t nowNs);

private:
    std::mutex mutex_;
    std::int64_t minGapNs_ = 0;
    std::int64_t last_ = 0;
    bool any_ = false;
};

// Counts freezes as receivers report them: a gap between two shown pictures longer than three
// times the average gap and at least 150 ms longer than it.
class FreezeCounter {
public:
    void note(std::int64_t nowNs);
    std::uint64_t freezes();

private:
    std::mutex mutex_;
    std::int64_t last_ = 0;
    double averageGapNs_ = 0;
    std::uint64_t gaps_ = 0;
    std::uint64_t freezes_ = 0;
};

} // namespace kestrow

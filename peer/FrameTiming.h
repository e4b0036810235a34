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

// Lets at most `maxFps` pictures a second through. Pictures are held to a schedule of one per
// interval, each allowed up to 40% of an interval early, so a source running at the limit with
// some timing jitter keeps all its pictures and one running at twice the limit loses every other
// one; a pause earns no burst afterwards.
class FrameRateLimiter {
public:
    void setMaxFps(int maxFps);
    bool admit(std::int64_t nowNs);

private:
    std::mutex mutex_;
    std::int64_t intervalNs_ = 0;
    std::int64_t next_ = 0;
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

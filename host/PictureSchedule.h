#pragma once
#include <chrono>

namespace kestrow {

// When the next picture may go out, on a fixed grid: each slot follows the previous slot, not the
// moment the previous picture actually went out, so late wake-ups do not add up (they would pull
// 60 pictures a second down to 59 when a picture takes long). After a pause of more than one slot
// (a still screen) the grid starts again from now, so no burst of pictures catches up.
class PictureSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit PictureSchedule(Clock::duration interval, Clock::time_point start = Clock::now())
        : interval_(interval), next_(start)
    {
    }

    bool due(Clock::time_point now) const { return now >= next_; }
    Clock::time_point next() const { return next_; }
    // A picture went out at `now` (due or not).
    void taken(Clock::time_point now) { next_ = now - next_ >= interval_ ? now + interval_ : next_ + interval_; }

private:
    Clock::duration interval_;
    Clock::time_point next_;
};

} // namespace kestrow

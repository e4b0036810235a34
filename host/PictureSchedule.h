#pragma once
#include <algorithm>
#include <chrono>

namespace kestrow {

// When the next picture may go out, on a fixed grid: each slot follows the previous slot, not the
// moment the previous picture actually went out, so late wake-ups do not add up (they would pull
// 60 pictures a second down to 59 when a picture takes long). After a pause of more than one slot
// (a still screen) the grid starts again from now, so no burst of pictures catches up.
//
// A change that arrives after its slot goes out at once. A screen that changes at the grid's own
// rate (an animation at 60 a second) would otherwise keep whatever phase it started with: each
// change waiting up to a whole slot, forever. So when several pictures in a row each showed one
// short burst of changes that waited about the same while (more than an eighth of a slot), the
// grid moves its phase once to just after those changes. That move makes one gap longer, never
// shorter: still one slot at least between pictures.
class PictureSchedule {
public:
    using Clock = std::chrono::steady_clock;
    // Pictures in a row that must show the same long wait before the grid moves.
    static constexpr int steadyPicturesToMove = 8;

    explicit PictureSchedule(Clock::duration interval, Clock::time_point start = Clock::now())
        : interval_(interval), next_(start)
    {
    }

    bool due(Clock::time_point now) const { return now >= next_; }
    Clock::time_point next() const { return next_; }
    // A picture went out at `now` (due or not).
    void taken(Clock::time_point now) { taken(now, now, now); }
    // The same, for a picture showing the changes first seen at `firstChange` and last seen at
    // `lastChange` (both no later than `now`).
    void taken(Clock::time_point now, Clock::time_point firstChange, Clock::time_point lastChange)
    {
        if (now - next_ >= interval_) {
            next_ = now + interval_;
            steady_ = 0;
            return;
        }
        next_ += interval_;
        if (!waitedAlike(now - firstChange, lastChange - firstChange))
            return;
        // The next change is due about one slot after this one and would wait just as long. The
        // slot moves to just after the change after it, as early as the earliest of the run
        // came, and shows it together with the one before (the one picture the move costs).
        // From then on a change comes just before its slot or, coming later, goes at once.
        next_ = std::max(next_, now - longestWait_ + 2 * interval_ + interval_ / 32);
        steady_ = 0;
    }

private:
    Clock::duration tolerance() const { return interval_ / 8; }

    // Whether this picture's wait completes a run long enough to move the grid.
    bool waitedAlike(Clock::duration waited, Clock::duration spread)
    {
        const bool long_ = waited >= tolerance() && waited < interval_ && spread <= tolerance();
        if (!long_) {
            steady_ = 0;
            return false;
        }
        if (steady_ == 0 || waited < firstWait_ - tolerance() || waited > firstWait_ + tolerance()) {
            steady_ = 1;
            firstWait_ = longestWait_ = waited;
            return false;
        }
        longestWait_ = std::max(longestWait_, waited);
        return ++steady_ >= steadyPicturesToMove;
    }

    Clock::duration interval_;
    Clock::time_point next_;
    int steady_ = 0;
    Clock::duration firstWait_{}, longestWait_{}; // of the current run
};

} // namespace kestrow

#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrow {

// The time seam. Everything that waits, times out or reads the time goes through the current
// clock, so tests can swap in a ManualClock and run minutes of back-offs in milliseconds.
class Clock {
public:
    using TaskId = std::uint64_t;

    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC, with a fraction.
    virtual double wallSeconds() = 0;
    // Milliseconds on a clock that never jumps.
    virtual std::int64_t monotonicMs() = 0;
    // Like monotonicMs, but it also counts the time the computer was suspended: for the age of
    // something the other side may have given up on meanwhile.
    virtual std::int64_t sinceBootMs() = 0;
    // Runs `task` once after `delay` on the main thread, unless cancelled first.
    virtual TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual void cancel(TaskId id) = 0;

    static Clock& current();
    // Installs `clock` for the whole process; nullptr brings back the system clock.
    static void setCurrent(Clock* clock);
    static Clock& system();

    // Expires when this clock is destroyed (a test's manual clock), so that a timer still holding
    // a task on it knows not to touch it any more.
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

private:
    std::shared_ptr<const void> lifetime_ = std::make_shared<char>(0);
};

// A one-shot or repeating timer on the current clock. Stopping, restarting or destroying it
// cancels what was pending, also from inside its own callback. Once the clock it was started on
// is gone, it is inactive.
class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(std::chrono::milliseconds delay, std::function<void()> task);
    void startRepeating(std::chrono::milliseconds interval, std::function<void()> task);
    void stop();
    bool isActive() const;

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// A clock that moves only when told to; due tasks run, in time order, inside advance().
class ManualClock : public Clock {
public:
    explicit ManualClock(double startWallSeconds = 1'800'000'000.0);
    ~ManualClock() override;

    double wallSeconds() override;
    std::int64_t monotonicMs() override;
    std::int64_t sinceBootMs() override;
    TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) override;
    void cancel(TaskId id) override;

    void advance(std::chrono::milliseconds by);
    // Moves the wall clock alone, as when the system time is changed.
    void shiftWall(double seconds);
    // A suspend and resume: the wall clock and sinceBootMs move on; the monotonic clock and the
    // pending tasks do not (timers do not run while the computer sleeps).
    void suspend(std::chrono::milliseconds duration);
    std::size_t pendingTasks() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Installs a ManualClock for the lifetime of the guard (tests).
class ScopedManualClock {
public:
    ScopedManualClock() { Clock::setCurrent(&clock); }
    ~ScopedManualClock() { Clock::setCurrent(nullptr); }
    ManualClock clock;
};

} // namespace kestrow

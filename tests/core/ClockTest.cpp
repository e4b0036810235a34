/*
 * Checks that tasks run when their clock reaches the due time, and not after they are cancelled.
 * All tests but the last use a manual clock, which stands still until advance() moves it, so due
 * times can be checked to the millisecond without waiting. Timers started while a
 * ScopedManualClock exists run on that clock. The last test has none, so its timer needs real time
 * and a Qt event loop that is kept turning.
 */
#include "core/Clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono_literals;

TEST(ManualClock, RunsDueTasksInTimeOrder)
{
    ScopedManualClock time;
    std::vector<int> order;
    Timer a, b, c;
    a.start(300ms, [&] { order.push_back(3); });
    b.start(100ms, [&] { order.push_back(1); });
    c.start(100ms, [&] { order.push_back(2); }); // same due time: scheduling order
    // One millisecond short of the first due time; the next step lands on 100 ms exactly, which
    // must already count as due.
    time.clock.advance(99ms);
    EXPECT_TRUE(order.empty());
    time.clock.advance(1ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(b.isActive());
    EXPECT_TRUE(a.isActive());
    time.clock.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // 99 + 1 + 10,000 ms: the clock ends where advance() was told to go, not at the last task.
    EXPECT_EQ(time.clock.monotonicMs(), 10'100);
}

TEST(ManualClock, WallTimeFollowsAdvanceAndShift)
{
    ManualClock clock(1000.0);
    clock.advance(1500ms);
    EXPECT_DOUBLE_EQ(clock.wallSeconds(), 1001.5);
    // Setting the wall clock back must leave monotonic time alone, since timers would otherwise
    // run late.
    clock.shiftWall(-200);
    EXPECT_DOUBLE_EQ(clock.wallSeconds(), 801.5);
    EXPECT_EQ(clock.monotonicMs(), 1500);
}

TEST(ManualClock, ASuspendMovesTheWallAndBootClocksButNotTheTimers)
{
    ManualClock clock(1000.0);
    int runs = 0;
    clock.schedule(5s, [&] { ++runs; });
    // The task is due in 5 s, yet a minute of suspend must not run it: its delay counts monotonic
    // time, which stays at 0.
    clock.suspend(1min);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(clock.monotonicMs(), 0);
    EXPECT_EQ(clock.sinceBootMs(), 60'000);
    EXPECT_DOUBLE_EQ(clock.wallSeconds(), 1060.0);
    clock.advance(5s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(clock.sinceBootMs(), 65'000);
}

TEST(Timer, RepeatsUntilStoppedFromItsOwnCallback)
{
    ScopedManualClock time;
    Timer timer;
    std::vector<std::int64_t> ticks;
    timer.startRepeating(20s, [&] {
        // A single advance() of 200 s has room for ten runs. The times recorded show that the
        // clock reads each run's own due time during the callback, not the end of the advance.
        ticks.push_back(time.clock.monotonicMs());
        if (ticks.size() == 3)
            timer.stop();
    });
    time.clock.advance(200s);
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{20'000, 40'000, 60'000}));
    // Stopping inside the callback must also keep the next repeat from being queued.
    EXPECT_EQ(time.clock.pendingTasks(), 0u);
}

TEST(Timer, RestartDestroyAndDelayedTaskInsideCallback)
{
    ScopedManualClock time;
    int fired = 0;
    {
        Timer timer;
        timer.start(1s, [&] { ++fired; });
        // Adding 10 rather than 1 would show in the total which of the two tasks had run.
        timer.start(5s, [&] { fired += 10; }); // restarting replaces the first task
    } // destroying cancels
    time.clock.advance(10s);
    EXPECT_EQ(fired, 0);

    auto owner = std::make_unique<Timer>();
    owner->start(1s, [&] {
        // The increment after this still uses a capture, so the running callback has to stay alive
        // when its Timer is destroyed.
        owner.reset(); // the owner goes away inside its own callback
        ++fired;
    });
    time.clock.advance(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(owner);
}

TEST(Timer, OutlivingItsClockLeavesTheClockAlone)
{
    // A request still pending when a test's manual clock goes, finished during a later test.
    Timer timer;
    {
        ScopedManualClock time;
        timer.start(20s, [] {});
        EXPECT_TRUE(timer.isActive());
    }
    EXPECT_FALSE(timer.isActive()) << "nothing will ever run it";
    timer.stop(); // must not reach the destroyed clock

    bool fired = false;
    ScopedManualClock later;
    // The same Timer must work again on the new clock, with nothing left over from the old one.
    timer.start(1s, [&] { fired = true; });
    later.clock.advance(1s);
    EXPECT_TRUE(fired);
}

TEST(SystemClock, TimerFiresOnTheEventLoop)
{
    Timer timer;
    bool fired = false;
    timer.start(10ms, [&] { fired = true; });
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit of 5 s turns a timer that does not fire into a failure instead of a hang.
    while (!fired && elapsed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(timer.isActive());

    // A cancelled task never runs.
    bool cancelled = false;
    timer.start(5ms, [&] { cancelled = true; });
    timer.stop();
    elapsed.restart();
    // Waits ten times the 5 ms delay, so a task that was not really cancelled would have time to
    // run.
    while (elapsed.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(cancelled);
}

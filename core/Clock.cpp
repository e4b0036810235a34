/*
 * Supplies the time and delayed callbacks, from the operating system or from a clock moved by
 * hand. SystemClock keeps tasks in a map under a mutex until a QTimer on the main thread takes
 * them out; ManualClock keeps them sorted by due time and runs them inside `advance`. Timer sits
 * on top of either one, and its scheduled callback reaches it through a weakly held State. Both
 * clocks run a task with their lock released, so a task may schedule or cancel others.
 */
#include "Clock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include <time.h>

namespace kestrow {
namespace {

// Real time. Tasks may be scheduled from any thread; their QTimer lives on the main thread.
class SystemClock final : public Clock {
public:
    double wallSeconds() override
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

    std::int64_t monotonicMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::int64_t sinceBootMs() override
    {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        // Whole milliseconds, with the rest cut off: 12 s and 345,678,901 ns give 12345.
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    }

    TaskId schedule(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        // Ids start at 1, which leaves 0 free for Timer to mean that nothing is pending.
        const TaskId id = ++lastId_;
        {
            std::lock_guard lock(mutex_);
            // Stored before the timer exists, so `cancel` can already find the task while `arm` is
            // still queued for the main thread.
            tasks_[id].task = std::move(task);
        }
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return id;
        auto arm = [this, id, delay] {
            std::lock_guard lock(mutex_);
            auto it = tasks_.find(id);
            // The task was cancelled before `arm` got to run, so no timer is made.
            if (it == tasks_.end())
                return;
            // Created inside `arm`, because a QTimer belongs to the thread that creates it and
            // needs that thread's event loop. It has no parent, so the timeout handler or `cancel`
            // must delete it.
            auto* timer = new QTimer;
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer] {
                std::function<void()> run;
                {
                    std::lock_guard lock(mutex_);
                    auto found = tasks_.find(id);
                    if (found != tasks_.end()) {
                        // Taking the task out and erasing its entry under one lock decides a race
                        // with `cancel`: whichever finds the entry first wins. The task runs after
                        // the lock is released, since `mutex_` is not recursive and the task may
                        // call `schedule` or `cancel`.
                        run = std::move(found->second.task);
                        tasks_.erase(found);
                    }
                }
                // The timer is still emitting its own signal here, so deletion has to wait for the
                // event loop.
                timer->deleteLater();
                if (run)
                    run();
            });
            it->second.timer = timer;
            timer->start(delay);
        };
        if (QThread::currentThread() == app->thread())
            arm();
        else
            QMetaObject::invokeMethod(app, arm, Qt::QueuedConnection);
        return id;
    }

    void cancel(TaskId id) override
    {
        QPointer<QTimer> timer;
        {
            std::lock_guard lock(mutex_);
            auto it = tasks_.find(id);
            if (it == tasks_.end())
                return;
            // Null when `arm` has not run yet; erasing the entry is then enough, as `arm` will
            // find nothing.
            timer = it->second.timer;
            tasks_.erase(it);
        }
        // A QTimer must be stopped from its own thread. The automatic connection calls the lambda
        // directly on that thread and queues it from any other.
        if (timer)
            QMetaObject::invokeMethod(timer, [timer] { timer->stop(); timer->deleteLater(); },
                                      Qt::AutoConnection);
    }

private:
    struct Entry {
        std::function<void()> task;
        QPointer<QTimer> timer;
    };
    std::atomic<TaskId> lastId_{0};
    std::mutex mutex_;
    std::unordered_map<TaskId, Entry> tasks_;
};

// Null means that the system clock is in use.
std::atomic<Clock*> installed{nullptr};

} // namespace

Clock& Clock::system()
{
    static SystemClock* clock = new SystemClock; // outlives every static user
    return *clock;
}

Clock& Clock::current()
{
    Clock* clock = installed.load();
    return clock ? *clock : system();
}

void Clock::setCurrent(Clock* clock) { installed.store(clock); }

// ---- Timer

struct Timer::State {
    Clock* clock = nullptr;
    // Checked before `clock` is used, as the raw pointer does not keep the clock alive.
    std::weak_ptr<const void> clockAlive;
    Clock::TaskId pending = 0;
    bool active = false;
    bool repeating = false;
    std::chrono::milliseconds interval{0};
    std::function<void()> task;
};

Timer::~Timer() { stop(); }

void Timer::start(std::chrono::milliseconds delay, std::function<void()> task)
{
    // Each start gets a fresh State, so a callback left from an earlier start can't act on the new
    // one.
    stop();
    state_ = std::make_shared<State>();
    // The clock is fixed here: a later `setCurrent` does not move a running timer, and `stop`
    // cancels on the clock that issued the id.
    state_->clock = &Clock::current();
    state_->clockAlive = state_->clock->lifetime();
    state_->interval = delay;
    state_->task = std::move(task);
    state_->active = true;
    arm(state_);
}

void Timer::startRepeating(std::chrono::milliseconds interval, std::function<void()> task)
{
    start(interval, std::move(task));
    // Can be set after `start` has armed the timer, because the flag is read when the callback
    // fires, not when it is scheduled.
    state_->repeating = true;
}

void Timer::stop()
{
    if (!state_)
        return;
    // A running callback may still hold this State after the reset below, so the flag marks it as
    // stopped.
    state_->active = false;
    if (state_->pending && !state_->clockAlive.expired())
        state_->clock->cancel(state_->pending);
    state_.reset();
}

bool Timer::isActive() const { return state_ && state_->active && !state_->clockAlive.expired(); }

void Timer::arm(const std::shared_ptr<State>& state)
{
    // A weak reference keeps a waiting callback from prolonging the life of a State whose Timer is
    // gone.
    std::weak_ptr<State> weak = state;
    state->pending = state->clock->schedule(state->interval, [weak] {
        auto s = weak.lock();
        if (!s || !s->active)
            return;
        // This id has been used up. A one-shot task that calls `stop` then has nothing to cancel,
        // while a repeating one gets a new id from `arm`.
        s->pending = 0;
        if (s->repeating) {
            // Re-arm before running, so the task may stop or restart the timer freely.
            Timer::arm(s);
        } else {
            s->active = false;
        }
        auto task = s->task; // the task may destroy the Timer and with it `s->task`
        task();
    });
}

// ---- ManualClock

struct ManualClock::Impl {
    mutable std::recursive_mutex mutex;
    double wallBase;
    std::int64_t nowMs = 0;
    std::int64_t suspendedMs = 0;
    TaskId lastId = 0;
    // (due time, id) keeps equal due times in scheduling order.
    std::map<std::pair<std::int64_t, TaskId>, std::function<void()>> tasks;
};

ManualClock::ManualClock(double startWallSeconds)
    : impl_(std::make_unique<Impl>())
{
    impl_->wallBase = startWallSeconds;
}

ManualClock::~ManualClock() = default;

double ManualClock::wallSeconds()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->wallBase + static_cast<double>(impl_->nowMs) / 1000.0;
}

std::int64_t ManualClock::monotonicMs()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->nowMs;
}

std::int64_t ManualClock::sinceBootMs()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->nowMs + impl_->suspendedMs;
}

Clock::TaskId ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    std::lock_guard lock(impl_->mutex);
    const TaskId id = ++impl_->lastId;
    // A negative delay counts as zero, so no task is due before the current time and `advance`
    // need not step back to reach it.
    const std::int64_t due = impl_->nowMs + std::max<std::int64_t>(0, delay.count());
    impl_->tasks.emplace(std::make_pair(due, id), std::move(task));
    return id;
}

void ManualClock::cancel(TaskId id)
{
    std::lock_guard lock(impl_->mutex);
    // The map is ordered by due time, not by id, so finding an id takes a walk through it. An id
    // that has already run or is unknown changes nothing.
    for (auto it = impl_->tasks.begin(); it != impl_->tasks.end(); ++it) {
        if (it->first.second == id) {
            impl_->tasks.erase(it);
            return;
        }
    }
}

void ManualClock::advance(std::chrono::milliseconds by)
{
    std::int64_t target;
    {
        std::lock_guard lock(impl_->mutex);
        // The end time is fixed before any task runs, and tasks added on the way run too if they
        // fall due by then. With a repeating 100 ms timer started at 0, advancing by 250 runs it
        // at 100 and 200, ends at 250 and leaves the next run due at 300.
        target = impl_->nowMs + by.count();
    }
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(impl_->mutex);
            auto first = impl_->tasks.begin();
            if (first == impl_->tasks.end() || first->first.first > target)
                break;
            // Time moves to the due moment first, so a task that reads the clock or schedules
            // another counts from its own due time.
            impl_->nowMs = first->first.first;
            task = std::move(first->second);
            impl_->tasks.erase(first);
        }
        task();
    }
    std::lock_guard lock(impl_->mutex);
    impl_->nowMs = target;
}

void ManualClock::shiftWall(double seconds)
{
    std::lock_guard lock(impl_->mutex);
    impl_->wallBase += seconds;
}

void ManualClock::suspend(std::chrono::milliseconds duration)
{
    std::lock_guard lock(impl_->mutex);
    // After a suspend of 5000 ms, `sinceBootMs` and the wall clock are 5 s further on, while
    // `nowMs` and all due times stay put.
    impl_->suspendedMs += duration.count();
    impl_->wallBase += static_cast<double>(duration.count()) / 1000.0;
}

std::size_t ManualClock::pendingTasks() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->tasks.size();
}

} // namespace kestrow

/*
 * Hands tasks from any thread to one worker through a deque guarded by mutex_. wake_ tells the
 * worker about new tasks or a stop, and idle_ tells drain that nothing is queued or running.
 */
#include "SerialQueue.h"

#include <pthread.h>

namespace kestrow {

// The worker starts inside the initializer list, so worker_ must stay the last member declared:
// run uses the mutex, conditions, deque and flags at once.
SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label))
    , worker_([this] { run(); })
{
    // Thread names are limited to 15 characters; they only help a debugger.
    pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::submit(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::drain()
{
    // A task that drains its own queue would wait for itself to finish, so on the worker this
    // returns at once.
    if (std::this_thread::get_id() == worker_.get_id())
        return;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void SerialQueue::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // The stop flag counts only once the deque is empty, which is how tasks left at
        // destruction still run.
        if (tasks_.empty()) {
            if (stopping_)
                return;
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task has left the deque but has not finished; busy_ keeps drain waiting for it.
        busy_ = true;
        // Tasks run without the lock, so submit does not wait for them and a task may itself
        // submit.
        lock.unlock();
        task();
        lock.lock();
        busy_ = false;
        if (tasks_.empty())
            idle_.notify_all();
    }
}

} // namespace kestrow

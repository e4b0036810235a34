#pragma once
#include <QSize>

#include <atomic>
#include <thread>

#include <sys/types.h>

namespace kestrow::bench {

// An Xvfb of its own with one screen of the given size; DISPLAY points at it while it lives.
// It takes the display number given, or else the first free one.
class PrivateXvfb {
public:
    explicit PrivateXvfb(QSize size, int number = -1);
    ~PrivateXvfb();
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A window that keeps moving across the screen, so that every picture differs.
class MovingWindow {
public:
    explicit MovingWindow(QSize screen);
    ~MovingWindow();

private:
    void run(QSize screen);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace kestrow::bench

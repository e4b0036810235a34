/*
 * Polls a condition between short runs of the Qt event loop, so that sockets, timers and processes
 * progress on the waiting thread.
 */
#include "Waiting.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kestrow::test {

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // time-out of 0.
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace kestrow::test

/*
 * Queues a task on the application's main thread and tests `alive` when the task's turn comes;
 * without an application object, the task is dropped.
 */
#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrow {

void postToMain(std::weak_ptr<void> alive, std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [alive = std::move(alive), task = std::move(task)] {
            if (alive.lock())
                task();
        },
        Qt::QueuedConnection);
}

} // namespace kestrow

/*
 * Queues tasks on the application object's event loop and drops them when no QCoreApplication
 * exists. The guarded overload checks `alive` when its turn comes, not when posting.
 */
#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrow {

void postToMain(std::function<void()> task)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void postToMain(std::weak_ptr<void> alive, std::function<void()> task)
{
    postToMain([alive = std::move(alive), task = std::move(task)] {
        if (alive.lock())
            task();
    });
}

} // namespace kestrow

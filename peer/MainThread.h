#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <functional>

namespace kestrow {

// Runs `task` on the main thread, after what is already queued there; from any thread.
inline void postToMain(std::function<void()> task)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

} // namespace kestrow

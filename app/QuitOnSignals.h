#pragma once
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace kestrow {

// While alive, SIGTERM, SIGINT and SIGHUP end the event loop instead of the process, so that a
// log-out or a kill still lets everything undo what it changed on this computer (keys held by a
// viewer, the X server's key repeat). One at a time per process.
class QuitOnSignals {
public:
    QuitOnSignals();
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kestrow

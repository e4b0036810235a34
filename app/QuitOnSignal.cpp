/*
 * Turns SIGTERM and SIGINT into a quit on the main thread. The handler writes the signal number
 * into a socket pair, and a notifier on the other end wakes the event loop, logs the number and
 * calls quitProgram(). The write end is a file-wide variable because a signal handler gets no
 * object, so only one QuitOnSignal may exist at a time.
 */
#include "QuitOnSignal.h"

#include "ProgramQuit.h"
#include "core/Log.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {
namespace {

int writeEnd = -1;

void onSignal(int number)
{
    // Only async-signal-safe work here: one byte to the main thread.
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
}

void route(int number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

} // namespace

QuitOnSignal::QuitOnSignal(QObject* parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
        klog(QStringLiteral("app: cannot watch for quit signals"));
        return;
    }
    writeEnd = fds_[0];
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(fds_[1], &byte, 1) == 1)
            klog(QStringLiteral("app: signal %1, quitting").arg(int(byte)));
        quitProgram();
    });
    route(SIGTERM, onSignal);
    route(SIGINT, onSignal);
}

QuitOnSignal::~QuitOnSignal()
{
    if (fds_[0] < 0)
        return;
    // The default handling comes back before the sockets close, or a late signal would write to a
    // closed or reused descriptor.
    route(SIGTERM, SIG_DFL);
    route(SIGINT, SIG_DFL);
    writeEnd = -1;
    delete notifier_;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

} // namespace kestrow

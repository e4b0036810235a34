/*
 * Routes the signals in `handled` through a socket pair to the event loop, where a notifier logs
 * them and calls quitProgram(). The pair must exist before the handlers are installed; if it
 * cannot be made, signal handling stays as it was.
 */
#include "QuitOnSignals.h"

#include "ProgramQuit.h"
#include "core/Log.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrow {
namespace {

constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP};
// [0] is written by the handler, [1] read on the main thread.
int wakeUp[2] = {-1, -1};

void onSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    // Only async-signal-safe calls here; a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wakeUp[0], &byte, 1);
}

} // namespace

QuitOnSignals::QuitOnSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeUp) != 0) {
        klog("app: signals end the program at once (no socket pair)");
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(wakeUp[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
        unsigned char byte = 0;
        // Empties the socket, so several signals in a row are all logged. It is non-blocking, so
        // read() fails and ends the loop once nothing is left.
        while (::read(wakeUp[1], &byte, 1) == 1)
            klog(QStringLiteral("app: quitting on signal %1").arg(byte));
        quitProgram();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : handled)
        ::sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals()
{
    if (!notifier_)
        return;
    // The handlers go before the descriptors they write to.
    for (int number : handled)
        std::signal(number, SIG_DFL);
    notifier_.reset();
    ::close(wakeUp[0]);
    ::close(wakeUp[1]);
    wakeUp[0] = wakeUp[1] = -1;
}

} // namespace kestrow

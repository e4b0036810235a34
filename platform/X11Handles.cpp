/*
 * Owns the lifetime of Xlib resources and routes protocol errors. One process-wide handler,
 * installed by the first openDisplay(), looks through the calling thread's chain of traps and logs
 * what no trap claims.
 */
#include "X11Handles.h"

#include "core/Log.h"

#include <mutex>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>

namespace kestrow::x11 {
namespace {

// Head of this thread's chain, innermost trap first. Traps link to each other by address, so they
// must end in reverse order of creation.
thread_local ErrorTrap::State* activeTrap = nullptr;

int onProtocolError(Display* display, XErrorEvent* event)
{
    for (ErrorTrap::State* trap = activeTrap; trap; trap = trap->outer) {
        if (trap->display == display) {
            // Only the first error is kept; later ones are often its consequences.
            if (!trap->error)
                trap->error = event->error_code;
            return 0;
        }
    }
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text - 1);
    klog(QStringLiteral("host: X11 error %1 (request %2.%3)")
             .arg(QString::fromLocal8Bit(text))
             .arg(event->request_code)
             .arg(event->minor_code));
    return 0;
}

} // namespace

void DisplayCloser::operator()(Display* display) const
{
    if (display)
        XCloseDisplay(display);
}

void XFreeDeleter::operator()(void* data) const
{
    if (data)
        XFree(data);
}

void XkbDescCloser::operator()(XkbDescPtr desc) const
{
    if (desc)
        XkbFreeKeyboard(desc, 0, True);
}

DisplayPtr openDisplay()
{
    // Xlib's own handler ends the process on the first protocol error.
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(onProtocolError); });
    return DisplayPtr(XOpenDisplay(nullptr));
}

ErrorTrap::ErrorTrap(Display* display)
{
    state_.display = display;
    state_.outer = activeTrap;
    activeTrap = &state_;
}

ErrorTrap::~ErrorTrap()
{
    // Errors arrive asynchronously, so pending ones are drawn in while this trap is still linked;
    // otherwise they would reach an outer trap or the log.
    if (state_.display)
        XSync(state_.display, False);
    activeTrap = state_.outer;
}

bool ErrorTrap::ok()
{
    if (state_.display)
        XSync(state_.display, False);
    return state_.error == 0;
}

} // namespace kestrow::x11

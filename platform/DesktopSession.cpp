/*
 * Tells the desktop kind from environment variables, testing Wayland's first because XWayland sets
 * DISPLAY in such sessions too.
 */
#include "DesktopSession.h"

#include <QByteArray>

namespace kestrow::platform {

DesktopSession currentDesktopSession()
{
    if (!qgetenv("WAYLAND_DISPLAY").isEmpty() || qgetenv("XDG_SESSION_TYPE") == "wayland")
        return DesktopSession::wayland;
    if (!qgetenv("DISPLAY").isEmpty())
        return DesktopSession::x11;
    return DesktopSession::none;
}

} // namespace kestrow::platform

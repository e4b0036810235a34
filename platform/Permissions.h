#pragma once

namespace kestrow::platform {

// What the desktop lets this program do.
struct Permissions {
    bool screen = false; // capture: the X display opens and offers MIT-SHM and DAMAGE
    bool access = false; // input injection: the X display offers XTEST
};

// Asks the X server of $DISPLAY, checking on every call that it is still there; nothing is
// granted without one (a Wayland session without X access, a server that went away).
Permissions currentPermissions();

} // namespace kestrow::platform

#pragma once

namespace kestrow::platform {

// Where the permissions come from: the X server, or on Wayland the portals (input through the
// remote-desktop portal) or the portal for the screen and the compositor's virtual devices for input.
enum class PermissionSource { x11, portal, compositor };

// What the desktop lets this program do.
struct Permissions {
    bool screen = false; // capture: MIT-SHM and DAMAGE on X11; the screen-cast portal on Wayland
    PermissionSource source = PermissionSource::x11;
    bool access = false; // input injection: XTEST on X11; the remote-desktop portal or virtual input devices on Wayland
};

// Under X11, asks the X server of $DISPLAY, checking on every call that it is still there;
// nothing is granted without one. Under Wayland, asks the session bus for the screen-cast portal,
// and for input the remote-desktop portal (its keyboard and pointer) or, where the portal offers
// none, the compositor for virtual pointers and keyboards; an X display there (XWayland) grants
// nothing, as it sees and drives only X programs.
Permissions currentPermissions();

// On Wayland the screen-cast portal's dialog is the permission prompt. Once the user declined
// it, screen capture reads as not granted (as a refused permission does) until the user asks to
// share the screen again, which requestScreenAccess() records.
void noteScreenCastRefused();
void requestScreenAccess();

// Likewise for input through the remote-desktop portal: declined, or granted without a keyboard
// and a pointer. Asking to share the screen again (requestScreenAccess) asks for both.
void noteRemoteInputRefused();

} // namespace kestrow::platform

#pragma once

namespace kestrow::platform {

// Which kind of desktop this program runs in. A Wayland session may also offer an X display
// (XWayland), but that display shows only X programs and takes input only for them: inside
// Wayland the Wayland back ends are the ones that see and drive the whole desktop.
enum class DesktopSession { x11, wayland, none };

// Read from the environment on every call: $WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland mean
// Wayland; otherwise $DISPLAY means X11.
DesktopSession currentDesktopSession();

} // namespace kestrow::platform

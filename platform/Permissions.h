#pragma once

namespace kestrow::platform {

// What the desktop lets this program do, looked up afresh on every call.
struct Permissions {
    bool screen = false; // capture: the X display opens and offers MIT-SHM and DAMAGE
    bool access = false; // input injection: the X display offers XTEST
};

Permissions currentPermissions();

} // namespace kestrow::platform

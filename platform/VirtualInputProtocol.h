#pragma once
#include <cstdint>

struct wl_interface;

// The client side of the two protocols through which wlroots compositors (sway and others) take
// input from a program as if from a device of its own: a virtual pointer and a virtual keyboard.
// Their descriptions are not packaged for this system, so the interfaces are declared here, by
// name, version and message signatures, as libwayland needs them to speak the protocols.
namespace kestrow::wayland::protocol {

extern const wl_interface virtualPointerManager; // zwlr_virtual_pointer_manager_v1, version 2
extern const wl_interface virtualPointer;        // zwlr_virtual_pointer_v1, version 2
extern const wl_interface virtualKeyboardManager; // zwp_virtual_keyboard_manager_v1, version 1
extern const wl_interface virtualKeyboard;        // zwp_virtual_keyboard_v1, version 1

// Request numbers.
namespace pointerManager {
inline constexpr std::uint32_t createVirtualPointer = 0, destroy = 1;
}
namespace pointer {
inline constexpr std::uint32_t motion = 0, motionAbsolute = 1, button = 2, axis = 3, frame = 4,
                               axisSource = 5, axisStop = 6, axisDiscrete = 7, destroy = 8;
}
namespace keyboardManager {
inline constexpr std::uint32_t createVirtualKeyboard = 0;
}
namespace keyboard {
inline constexpr std::uint32_t keymap = 0, key = 1, modifiers = 2, destroy = 3;
}

} // namespace kestrow::wayland::protocol

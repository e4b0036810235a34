/*
 * Describes two input protocols to libwayland as tables: each interface points to its requests,
 * and each request gives its arguments as a signature with a parallel list of object types. The
 * header declares the interfaces extern, which lets the lists refer to them before their
 * definitions below.
 */
#include "VirtualInputProtocol.h"

#include <wayland-client.h>

namespace kestrow::wayland::protocol {
namespace {

// Argument types: one entry per argument, an interface for object and new-object arguments.
const wl_interface* none[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* seatAndPointer[] = {&wl_seat_interface, &virtualPointer};
// In "2?o?on", 2 is the first version with the request, ? allows null, o is an object and n a new
// one, so the three entries are seat, output and pointer.
const wl_interface* seatOutputAndPointer[] = {&wl_seat_interface, &wl_output_interface, &virtualPointer};
const wl_interface* seatAndKeyboard[] = {&wl_seat_interface, &virtualKeyboard};

// A request's place in its array is its opcode, so the order must match the numbers in the header.
const wl_message pointerManagerRequests[] = {
    {"create_virtual_pointer", "?on", seatAndPointer},
    {"destroy", "", none},
    {"create_virtual_pointer_with_output", "2?o?on", seatOutputAndPointer},
};
const wl_message pointerRequests[] = {
    {"motion", "uff", none},       {"motion_absolute", "uuuuu", none}, {"button", "uuu", none},
    {"axis", "uuf", none},         {"frame", "", none},                {"axis_source", "u", none},
    {"axis_stop", "uu", none},     {"axis_discrete", "uufi", none},    {"destroy", "", none},
};
const wl_message keyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", seatAndKeyboard},
};
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", none},
    {"key", "uuu", none},
    {"modifiers", "uuuu", none},
    {"destroy", "", none},
};

} // namespace

const wl_interface virtualPointerManager = {"zwlr_virtual_pointer_manager_v1", 2, 3, pointerManagerRequests, 0, nullptr};
const wl_interface virtualPointer = {"zwlr_virtual_pointer_v1", 2, 9, pointerRequests, 0, nullptr};
const wl_interface virtualKeyboardManager = {"zwp_virtual_keyboard_manager_v1", 1, 1, keyboardManagerRequests, 0, nullptr};
const wl_interface virtualKeyboard = {"zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, nullptr};

} // namespace kestrow::wayland::protocol

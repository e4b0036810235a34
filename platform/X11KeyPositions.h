#pragma once
#include <cstdint>
#include <optional>

namespace kestrow::x11 {

// The macOS virtual key code of the key position an X key code names on this X server, read
// once from the server's XKB key names (and aliases). Nothing without an X display or for a key
// the protocol has no code for. Main thread.
std::optional<std::uint16_t> macKeyCodeForX11KeyCode(std::uint32_t keycode);

} // namespace kestrow::x11

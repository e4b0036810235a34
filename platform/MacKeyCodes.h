#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrow {

// Key positions: the protocol names keys by macOS virtual key codes (kVK_*), X servers by XKB key
// names (<AC01> is the key right of Caps Lock). The same table serves both directions.
struct MacKeyPosition {
    std::uint16_t macCode;
    std::string_view xkbName;
};

// The XKB name of the key at the position a macOS virtual key code names, or nothing.
std::optional<std::string_view> xkbNameForMacKeyCode(std::uint16_t macCode);
// The macOS virtual key code of the key with this XKB name, or nothing.
std::optional<std::uint16_t> macKeyCodeForXkbName(std::string_view name);

namespace mackey {
inline constexpr std::uint16_t command = 0x37, rightCommand = 0x36;
inline constexpr std::uint16_t shift = 0x38, rightShift = 0x3C;
inline constexpr std::uint16_t option = 0x3A, rightOption = 0x3D;
inline constexpr std::uint16_t control = 0x3B, rightControl = 0x3E;
inline constexpr std::uint16_t capsLock = 0x39;
inline constexpr std::uint16_t function = 0x3F;
} // namespace mackey

// Modifier flag bits of the protocol.
namespace macflag {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t function = 0x800000;
} // namespace macflag

} // namespace kestrow

#pragma once
#include <cstdint>
#include <optional>

namespace kestrow {

// The key of a US keyboard that types a character: its macOS virtual key code and whether Shift
// is needed.
struct UsKey {
    std::uint16_t code;
    bool shift;
};

// Letters, digits, punctuation, space, tab and return; nothing for any other character.
std::optional<UsKey> usKey(char32_t character);

} // namespace kestrow

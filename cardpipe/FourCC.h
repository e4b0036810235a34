#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrow::cardpipe {

// A four-character code as the card drivers store it: the first character is the most
// significant byte.
constexpr std::uint32_t fourCC(std::string_view code)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(i < code.size() ? code[i] : 0);
    return value;
}

// The code's bytes from the most significant to the least; "" for 0.
inline std::string fourCCText(std::uint32_t value)
{
    if (value == 0)
        return {};
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
    return text;
}

} // namespace kestrow::cardpipe

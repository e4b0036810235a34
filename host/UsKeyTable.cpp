/*
 * Finds the key and Shift state for a character by scanning two constant tables, first the
 * characters typed without Shift, then those typed with it. Capital letters are in neither table
 * and are derived from the small letter's entry.
 */
#include "UsKeyTable.h"

namespace kestrow {
namespace {

struct Entry {
    char32_t character;
    UsKey key;
};

// Code 0x00 is a real key, that of 'a', so a zero code must not be read as "no key". Carriage
// return and line feed share 0x24.
constexpr Entry unshifted[] = {
    {U'a', {0x00, false}}, {U'b', {0x0B, false}}, {U'c', {0x08, false}}, {U'd', {0x02, false}},
    {U'e', {0x0E, false}}, {U'f', {0x03, false}}, {U'g', {0x05, false}}, {U'h', {0x04, false}},
    {U'i', {0x22, false}}, {U'j', {0x26, false}}, {U'k', {0x28, false}}, {U'l', {0x25, false}},
    {U'm', {0x2E, false}}, {U'n', {0x2D, false}}, {U'o', {0x1F, false}}, {U'p', {0x23, false}},
    {U'q', {0x0C, false}}, {U'r', {0x0F, false}}, {U's', {0x01, false}}, {U't', {0x11, false}},
    {U'u', {0x20, false}}, {U'v', {0x09, false}}, {U'w', {0x0D, false}}, {U'x', {0x07, false}},
    {U'y', {0x10, false}}, {U'z', {0x06, false}},
    {U'0', {0x1D, false}}, {U'1', {0x12, false}}, {U'2', {0x13, false}}, {U'3', {0x14, false}},
    {U'4', {0x15, false}}, {U'5', {0x17, false}}, {U'6', {0x16, false}}, {U'7', {0x1A, false}},
    {U'8', {0x1C, false}}, {U'9', {0x19, false}},
    {U'-', {0x1B, false}}, {U'=', {0x18, false}}, {U'[', {0x21, false}}, {U']', {0x1E, false}},
    {U'\\', {0x2A, false}}, {U';', {0x29, false}}, {U'\'', {0x27, false}}, {U',', {0x2B, false}},
    {U'.', {0x2F, false}}, {U'/', {0x2C, false}}, {U'`', {0x32, false}},
    {U' ', {0x31, false}}, {U'\t', {0x30, false}}, {U'\r', {0x24, false}}, {U'\n', {0x24, false}},
};

// Each code here also stands in the unshifted table: '!' has 0x12 like '1', and only the Shift
// flag differs.
constexpr Entry shifted[] = {
    {U'!', {0x12, true}}, {U'@', {0x13, true}}, {U'#', {0x14, true}}, {U'$', {0x15, true}},
    {U'%', {0x17, true}}, {U'^', {0x16, true}}, {U'&', {0x1A, true}}, {U'*', {0x1C, true}},
    {U'(', {0x19, true}}, {U')', {0x1D, true}}, {U'_', {0x1B, true}}, {U'+', {0x18, true}},
    {U'{', {0x21, true}}, {U'}', {0x1E, true}}, {U'|', {0x2A, true}}, {U':', {0x29, true}},
    {U'"', {0x27, true}}, {U'<', {0x2B, true}}, {U'>', {0x2F, true}}, {U'?', {0x2C, true}},
    {U'~', {0x32, true}},
};

} // namespace

std::optional<UsKey> usKey(char32_t character)
{
    for (const auto& entry : unshifted) {
        if (entry.character == character)
            return entry.key;
    }
    for (const auto& entry : shifted) {
        if (entry.character == character)
            return entry.key;
    }
    if (character >= U'A' && character <= U'Z') {
        // 'Q' becomes 'q', found as 0x0C, and is returned with Shift set. The result is
        // dereferenced unchecked, so all of a to z must stay in the unshifted table.
        UsKey key = *usKey(character - U'A' + U'a');
        key.shift = true;
        return key;
    }
    return std::nullopt;
}

} // namespace kestrow

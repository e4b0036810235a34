/*
 * Answers which macOS key code belongs to an X key code from a table of 256 slots. The table is
 * built on the first call from the XKB key names the server reports, over a connection opened just
 * for that. Key names are entered first and aliases fill the gaps. Without a display or a keyboard
 * description every slot stays empty.
 */
#include "X11KeyPositions.h"

#include "MacKeyCodes.h"
#include "X11Handles.h"

#include <array>
#include <cstring>
#include <string_view>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kestrow::x11 {
namespace {

constexpr int keyCount = 256;
using Table = std::array<std::optional<std::uint16_t>, keyCount>;

Table readTable()
{
    Table table{};
    DisplayPtr display = openDisplay();
    if (!display)
        return table;
    XkbDescPtr xkb = XkbGetMap(display.get(), 0, XkbUseCoreKbd);
    if (!xkb)
        return table;
    if (XkbGetNames(display.get(), XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names) {
        // XKB names are fixed four-byte fields with no closing zero when full, so the length is
        // bounded.
        auto name = [](const char* text) { return std::string_view(text, strnlen(text, XkbKeyNameLength)); };
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < keyCount; ++code)
            table[std::size_t(code)] = macKeyCodeForXkbName(name(xkb->names->keys[code].name));
        // An alias names a key the table knows by another name (<LWIN> for <LMTA>, …).
        for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
            const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
            const auto mac = macKeyCodeForXkbName(name(alias.alias));
            if (!mac)
                continue;
            // Only empty slots are filled, so a key's own name outranks an alias.
            for (int code = xkb->min_key_code; code <= xkb->max_key_code && code < keyCount; ++code)
                if (!table[std::size_t(code)] && name(xkb->names->keys[code].name) == name(alias.real))
                    table[std::size_t(code)] = mac;
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return table;
}

} // namespace

std::optional<std::uint16_t> macKeyCodeForX11KeyCode(std::uint32_t keycode)
{
    // An empty table from a failed read is kept too; there is no second try.
    static const Table table = readTable();
    return keycode < keyCount ? table[keycode] : std::nullopt;
}

} // namespace kestrow::x11

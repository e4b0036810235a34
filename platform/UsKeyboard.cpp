/*
 * Turns macOS key positions, modifier changes and text into evdev key events on a US keymap. Every
 * path ends in sendKey(), which records the key in held_, advances the xkb state and only then
 * calls send_, so a receiver that asks modifiers() sees the state after the key. The other methods
 * compare held_ with what an event needs and add or lift modifiers around it. Without a keymap or
 * state, no key is sent.
 */
#include "UsKeyboard.h"

#include "MacKeyCodes.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <xkbcommon/xkbcommon.h>

namespace kestrow::wayland {
namespace {

// One modifier flag with the two keys that can satisfy it. Holding either is enough, but key()
// presses the left one when neither is down.
struct Needed {
    std::uint64_t flag;
    std::uint16_t left, right;
};
// Caps Lock has no entry because its key toggles a lock instead of being held; modifier() handles
// it separately.
constexpr Needed needed[] = {{macflag::shift, mackey::shift, mackey::rightShift},
                             {macflag::control, mackey::control, mackey::rightControl},
                             {macflag::option, mackey::option, mackey::rightOption},
                             {macflag::command, mackey::command, mackey::rightCommand}};

bool isModifierKey(std::uint16_t macCode)
{
    return std::any_of(std::begin(needed), std::end(needed),
                       [macCode](const Needed& n) { return n.left == macCode || n.right == macCode; });
}

} // namespace

UsKeyboard::UsKeyboard(std::function<void(std::uint32_t, bool)> send)
    : send_(std::move(send))
    , xkb_(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref)
    , keymap_(nullptr, xkb_keymap_unref)
    , state_(nullptr, xkb_state_unref)
{
    if (!xkb_)
        return;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_.reset(xkb_keymap_new_from_names(xkb_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (keymap_)
        state_.reset(xkb_state_new(keymap_.get()));
}

UsKeyboard::~UsKeyboard() = default;

std::string UsKeyboard::keymapText() const
{
    if (!keymap_)
        return {};
    // xkb allocates this string with malloc and leaves it to the caller, hence free as the
    // deleter.
    const std::unique_ptr<char, void (*)(void*)> text(xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                      free);
    return text ? std::string(text.get()) : std::string();
}

UsKeyboard::Modifiers UsKeyboard::modifiers() const
{
    if (!state_)
        return {};
    return {xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
}

// Goes through the xkb key name, so the position counts and not the letter. Gives nothing when the
// Mac code has no name or the keymap lacks that key.
std::optional<std::uint32_t> UsKeyboard::keycode(std::uint16_t macCode) const
{
    const auto name = xkbNameForMacKeyCode(macCode);
    if (!keymap_ || !name)
        return std::nullopt;
    const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_.get(), std::string(*name).c_str());
    if (code == XKB_KEYCODE_INVALID)
        return std::nullopt;
    return code;
}

void UsKeyboard::sendKey(std::uint32_t xkbCode, bool down)
{
    if (down)
        held_.insert(xkbCode);
    else
        held_.erase(xkbCode);
    xkb_state_update_key(state_.get(), xkbCode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // xkb codes are evdev codes plus 8: the A key is 38 in xkb and goes out as 30.
    send_(xkbCode - 8, down);
}

bool UsKeyboard::key(std::uint16_t macCode, bool down, std::uint64_t flags)
{
    const auto code = keycode(macCode);
    if (!state_ || !code)
        return false;
    if (!down) {
        // A release without a matching press sends nothing, yet counts as handled. The flags play
        // no part, because modifiers added for the press went up again at once.
        if (held_.count(*code))
            sendKey(*code, false);
        return true;
    }
    // The key goes down with the event's modifiers, as a key event carrying those flags would.
    std::vector<std::uint32_t> added;
    for (const auto& n : needed) {
        if (!(flags & n.flag))
            continue;
        const auto left = keycode(n.left), right = keycode(n.right);
        // A flag already covered by a held left or right key adds nothing, so that held modifier
        // is not released below.
        if (!left || held_.count(*left) || (right && held_.count(*right)))
            continue;
        sendKey(*left, true);
        added.push_back(*left);
    }
    sendKey(*code, true);
    // With the shift flag and no shift held, A goes out as shift down, A down, shift up; A itself
    // stays in held_ until its release arrives.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        sendKey(*it, false);
    return true;
}

bool UsKeyboard::pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags)
{
    const std::u32string characters = text.toStdU32String();
    const auto code = keycode(macCode);
    // Code points are counted, so a character outside the basic plane is one, while empty text or
    // a letter with a separate combining mark is refused.
    if (!state_ || !code || characters.size() != 1)
        return false;
    const xkb_keysym_t wanted = xkb_utf32_to_keysym(characters.front());
    if (wanted == XKB_KEY_NoSymbol)
        return false;
    // The state the key would go down in: what is held now, and the event's modifiers.
    static constexpr std::pair<std::uint64_t, const char*> modifierNames[] = {{macflag::shift, XKB_MOD_NAME_SHIFT},
                                                                             {macflag::control, XKB_MOD_NAME_CTRL},
                                                                             {macflag::option, XKB_MOD_NAME_ALT},
                                                                             {macflag::command, XKB_MOD_NAME_LOGO}};
    xkb_mod_mask_t depressed = xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED);
    for (const auto& [flag, name] : modifierNames) {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_.get(), name);
        if ((flags & flag) && index != XKB_MOD_INVALID)
            depressed |= xkb_mod_mask_t(1) << index;
    }
    const std::unique_ptr<xkb_state, void (*)(xkb_state*)> probe(xkb_state_new(keymap_.get()), xkb_state_unref);
    if (!probe)
        return false;
    // Latched and locked modifiers count too: with Caps Lock on and no flags, a letter key matches
    // "A" and not "a". The scratch state keeps this test from changing the real one.
    xkb_state_update_mask(probe.get(), depressed, xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                          xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED), 0, 0,
                          xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    if (xkb_state_key_get_one_sym(probe.get(), *code) != wanted)
        return false;
    return key(macCode, true, flags);
}

bool UsKeyboard::modifier(std::uint16_t macCode, bool down)
{
    const auto code = keycode(macCode);
    // A modifier change never types: a letter's code here would press and hold that letter.
    if (!state_ || !code || (macCode != mackey::capsLock && !isModifierKey(macCode)))
        return false;
    if (macCode == mackey::capsLock) {
        // The viewer reports the lock's state; pressing the key toggles it.
        const bool locked = xkb_state_mod_name_is_active(state_.get(), XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        // With the lock on, a report of on sends nothing and a report of off taps the key once.
        if (locked != down)
            tap(*code, false);
    } else if (down != bool(held_.count(*code))) {
        sendKey(*code, down);
    }
    return true;
}

void UsKeyboard::tap(std::uint32_t xkbCode, bool shifted)
{
    const auto shift = keycode(mackey::shift);
    const bool pressShift = shifted && shift && !held_.count(*shift);
    if (pressShift)
        sendKey(*shift, true);
    sendKey(xkbCode, true);
    sendKey(xkbCode, false);
    if (pressShift)
        sendKey(*shift, false);
}

void UsKeyboard::type(const QString& text)
{
    if (!state_ || text.isEmpty())
        return;
    // Held modifiers are lifted meanwhile, so that the text comes out as it is.
    std::vector<std::uint32_t> lifted;
    for (const auto& n : needed) {
        for (std::uint16_t mac : {n.left, n.right}) {
            if (const auto code = keycode(mac); code && held_.count(*code)) {
                sendKey(*code, false);
                lifted.push_back(*code);
            }
        }
    }
    for (char32_t c : text.toStdU32String()) {
        // xkb converts U+000A to Linefeed, which is not the Return key, so line ends are named
        // here.
        const xkb_keysym_t wanted = c == U'\n' || c == U'\r' ? XKB_KEY_Return : xkb_utf32_to_keysym(c);
        bool typed = false;
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
        // Searches the first layout, the unshifted and then the shifted level of each key, and
        // takes the first match: "a" is found at level 0 and tapped plain, "A" at level 1 and
        // tapped with shift.
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_.get()); code <= last && !typed; ++code) {
            for (xkb_level_index_t level = 0; level < 2 && !typed; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, 0, level, &syms);
                if (count == 1 && syms[0] == wanted) {
                    tap(code, level == 1);
                    typed = true;
                }
            }
        }
    }
    // The lifted modifiers go down again, so that their later releases still find them in held_.
    for (std::uint32_t code : lifted)
        sendKey(code, true);
}

void UsKeyboard::releaseAll()
{
    // Works on a copy, since sendKey() erases from held_ and would invalidate the loop's iterator.
    for (std::uint32_t code : std::set<std::uint32_t>(held_))
        sendKey(code, false);
}

} // namespace kestrow::wayland

/*
 * Injects pointer, wheel and keyboard input through XTEST, translating Mac key codes to X key
 * codes by way of XKB key names. The injecting entry points first call refresh(), so they work
 * from the current keyboard mapping, then queue fake events and push them to the server. Keys and
 * buttons pressed on the viewer's behalf are remembered, so that repeats can be told from first
 * presses and the destructor can release what is still down. Text is typed with keys of the
 * current layout where possible, else by assigning symbols to unused key codes.
 */
#include "X11InputInjector.h"

#include "MacKeyCodes.h"
#include "X11Cursor.h"
#include "X11Displays.h"
#include "core/Clock.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kestrow::x11 {
namespace {

// The main display's position is read again after this long: monitors change without an event.
constexpr std::int64_t originMaxAgeMs = 1000;
// A scroll never turns into more clicks than this, however large its delta.
constexpr int maxClicksPerScroll = 100;

// Caps Lock is absent on purpose of this table's use: modifier() handles it as a toggle, and
// type() does not lift it as a held key.
constexpr std::uint16_t modifierCodes[] = {mackey::shift, mackey::rightShift, mackey::control,
                                           mackey::rightControl, mackey::option, mackey::rightOption,
                                           mackey::command, mackey::rightCommand};

// Each modifier of the flags and the keys that give it, left first.
struct FlagKeys {
    std::uint64_t flag;
    std::uint16_t left, right;
    // The X state bit that modifierState() adds when the flag is set.
    unsigned mask;
};
constexpr FlagKeys flagKeys[] = {{macflag::shift, mackey::shift, mackey::rightShift, ShiftMask},
                                 {macflag::control, mackey::control, mackey::rightControl, ControlMask},
                                 {macflag::option, mackey::option, mackey::rightOption, Mod1Mask},
                                 {macflag::command, mackey::command, mackey::rightCommand, Mod4Mask}};

KeySym keysymFor(char32_t c)
{
    switch (c) {
    case U'\r':
    case U'\n':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    case U'\b':
        return XK_BackSpace;
    default:
        break;
    }
    // Other control characters, surrogates and values past the Unicode range have no key symbol;
    // type() skips them.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
        return NoSymbol;
    if (c < 0x100)
        return c; // Latin-1 keysyms equal their code points
    // X's rule for Unicode keysyms: U+0416 becomes 0x01000416.
    return 0x01000000 | c;
}

bool isCased(KeySym keysym)
{
    // Caps Lock affects only symbols with two cases: a and A differ, while for 1 both conversions
    // return the same symbol.
    KeySym lower = 0, upper = 0;
    XConvertCase(keysym, &lower, &upper);
    return lower != upper;
}

} // namespace

InputInjector::InputInjector()
    : display_(openDisplay())
{
    if (!display_)
        return;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Without XTEST the object still answers pointerPosition() and mainBounds(), but the injecting
    // methods do nothing.
    xtest_ = XTestQueryExtension(display_.get(), &eventBase, &errorBase, &major, &minor);
    // Fake input is not held back while another client grabs the server.
    if (xtest_)
        XTestGrabControl(display_.get(), True);
    loadKeyboard();
}

InputInjector::~InputInjector()
{
    if (!display_)
        return;
    // Walks a copy, because release() erases from held_ and would invalidate the iteration.
    for (KeyCode code : std::set<KeyCode>(held_))
        release(code);
    for (unsigned button : heldButtons_)
        XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
    // Spare key codes go back to producing nothing.
    if (symsPerKey_ > 0) {
        std::vector<KeySym> none(std::size_t(symsPerKey_), NoSymbol);
        for (const auto& [code, keysym] : spareUse_)
            XChangeKeyboardMapping(display_.get(), code, symsPerKey_, none.data(), 1);
    }
    XSync(display_.get(), False);
}

void InputInjector::loadKeyboard()
{
    // Rebuilds all tables derived from the mapping. spareUse_ and held_ are left alone: they
    // record what this object did to the server, which a new mapping does not undo.
    Display* dpy = display_.get();
    keycodes_.clear();
    modifierKeys_.clear();
    XDisplayKeycodes(dpy, &minKey_, &maxKey_);
    const int count = maxKey_ - minKey_ + 1;
    XPtr<KeySym> syms(XGetKeyboardMapping(dpy, KeyCode(minKey_), count, &symsPerKey_));
    // One flat array with symsPerKey_ entries per key code. With minKey_ 8 and 7 symbols per key,
    // code 38 starts at index 30 * 7 = 210.
    keymap_.assign(syms.get(), syms.get() + std::size_t(count) * std::size_t(symsPerKey_));

    xkb_.reset(XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd));
    XkbDescPtr xkb = xkb_.get();
    if (xkb && XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names) {
        // Looks among the real key names first, then resolves an alias to its real name and
        // searches again. XKB names are fixed-size fields that need not end in a zero byte, hence
        // strnlen. Returns 0 when nothing matches.
        auto codeOf = [xkb](std::string_view name) -> int {
            for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                const char* key = xkb->names->keys[code].name;
                if (std::string_view(key, strnlen(key, XkbKeyNameLength)) == name)
                    return code;
            }
            for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
                const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
                if (std::string_view(alias.alias, strnlen(alias.alias, XkbKeyNameLength)) == name) {
                    const std::string_view real(alias.real, strnlen(alias.real, XkbKeyNameLength));
                    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                        const char* key = xkb->names->keys[code].name;
                        if (std::string_view(key, strnlen(key, XkbKeyNameLength)) == real)
                            return code;
                    }
                }
            }
            return 0;
        };
        for (std::uint32_t mac = 0; mac <= 0x7f; ++mac) {
            const auto name = xkbNameForMacKeyCode(std::uint16_t(mac));
            if (!name)
                continue;
            // The 0 for an unknown name fails this range check, since X key codes start at 8, so
            // that Mac key stays unmapped.
            if (const int code = codeOf(*name); code >= minKey_ && code <= maxKey_)
                keycodes_[std::uint16_t(mac)] = KeyCode(code);
        }
    }
    for (std::uint16_t mac : modifierCodes) {
        if (auto code = keycode(mac))
            modifierKeys_.insert(*code);
    }

    // Spare key codes: no key symbol at all, and no position of the table lands on them.
    std::set<KeyCode> positioned;
    for (const auto& [mac, code] : keycodes_)
        positioned.insert(code);
    // Spare codes already assigned now carry a symbol and would no longer look empty, so they are
    // admitted explicitly.
    std::set<KeyCode> inUse;
    for (const auto& [code, keysym] : spareUse_)
        inUse.insert(code);
    spares_.clear();
    for (int code = std::max(minKey_, 9); code <= maxKey_; ++code) {
        const KeySym* row = keymap_.data() + std::size_t(code - minKey_) * std::size_t(symsPerKey_);
        const bool empty = std::all_of(row, row + symsPerKey_, [](KeySym s) { return s == NoSymbol; });
        if ((empty && !positioned.count(KeyCode(code))) || inUse.count(KeyCode(code)))
            spares_.push_back(KeyCode(code));
    }
}

void InputInjector::refresh()
{
    if (!display_)
        return;
    Display* dpy = display_.get();
    bool mappingChanged = false;
    // Draining the queue keeps events from piling up on a connection that has no event loop.
    // Mapping notices reach every client unasked, including those caused by spareFor().
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            mappingChanged = true;
        }
    }
    // Done once after the queue is empty, so a burst of notices costs a single reload.
    if (mappingChanged)
        loadKeyboard();
}

QPoint InputInjector::origin()
{
    const std::int64_t now = Clock::current().monotonicMs();
    // A position read at 5000 ms serves until 6000 and is read again at 6001. A clock that went
    // backwards also forces a read.
    if (!originReadAt_ || now - *originReadAt_ > originMaxAgeMs || now < *originReadAt_) {
        if (const auto displays = listDisplays(display_.get()))
            origin_ = mainOrigin(*displays);
        // Stamped even when the query failed: the previous origin stays in use and the next
        // attempt waits for the interval, instead of querying on every motion.
        originReadAt_ = now;
    }
    return origin_;
}

std::optional<KeyCode> InputInjector::keycode(std::uint16_t macCode) const
{
    const auto it = keycodes_.find(macCode);
    if (it == keycodes_.end())
        return std::nullopt;
    return it->second;
}

bool InputInjector::isHeldModifier(KeyCode code) const
{
    return held_.count(code) && modifierKeys_.count(code);
}

bool InputInjector::capsLocked()
{
    XkbStateRec state{};
    if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success)
        return false;
    // Looks at locked modifiers only, so a Caps Lock key that is merely down does not count.
    return state.locked_mods & LockMask;
}

void InputInjector::fakeKey(KeyCode code, bool down)
{
    // Only queues the request; the public methods flush once after their whole sequence.
    XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime);
}

void InputInjector::release(KeyCode code)
{
    // A key this object does not hold is left alone, so a stray release from the viewer sends
    // nothing.
    if (!held_.erase(code))
        return;
    fakeKey(code, false);
    restoreRepeating(code);
}

// The X server would repeat a held key on top of the viewer's own repeats: its repeat is turned
// off for as long as we hold it, and only where it was on.
void InputInjector::stopRepeating(KeyCode code)
{
    XKeyboardState state{};
    XGetKeyboardControl(display_.get(), &state);
    // One bit per key code: code 38 is bit 6 of byte 4. A key whose repeat is already off is not
    // recorded, so restoreRepeating() will not switch it on later.
    if (!(state.auto_repeats[code / 8] & (1 << (code % 8))))
        return;
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = AutoRepeatModeOff;
    // KBKey limits the change to this key; the mode alone would switch repeat for the whole
    // keyboard.
    XChangeKeyboardControl(display_.get(), KBKey | KBAutoRepeatMode, &control);
    repeatStopped_.insert(code);
}

void InputInjector::restoreRepeating(KeyCode code)
{
    // Only repeats that stopRepeating() turned off are turned back on.
    if (!repeatStopped_.erase(code))
        return;
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(display_.get(), KBKey | KBAutoRepeatMode, &control);
}

void InputInjector::moveTo(const QPointF& global)
{
    if (!xtest_)
        return;
    refresh();
    const QPoint at = origin();
    // Global points count from the main display's corner, root pixels from the root window's. With
    // main at (1920, 0), the point (10.6, 5) goes to (1931, 5). Screen -1 means the one the
    // pointer is on.
    XTestFakeMotionEvent(display_.get(), -1, at.x() + int(std::lround(global.x())),
                         at.y() + int(std::lround(global.y())), CurrentTime);
    XFlush(display_.get());
}

std::optional<unsigned> InputInjector::xButton(std::uint32_t macButton)
{
    // Right and middle are swapped between the systems: Mac 1 is right, X 3 is right.
    switch (macButton) {
    case 0:
        return 1u;
    case 1:
        return 3u;
    case 2:
        return 2u;
    default:
        break;
    }
    // Buttons 4 to 7 are the wheels; X button numbers end at 255.
    if (macButton > 250)
        return std::nullopt;
    // Skips the wheel buttons: Mac 3 becomes X 8, and 250 becomes 255, the last valid number.
    return macButton + 5;
}

bool InputInjector::button(std::uint32_t macButton, bool down)
{
    const auto button = xButton(macButton);
    if (!xtest_ || !button)
        return false;
    refresh();
    // Releasing a button that is not held counts as success and sends nothing. For a held one, the
    // erase happens here, before the release goes out.
    if (!down && !heldButtons_.erase(*button))
        return true;
    ErrorTrap trap(display_.get()); // buttons beyond the pointer's own are refused
    XTestFakeButtonEvent(display_.get(), *button, down ? True : False, CurrentTime);
    // Waits for the server's verdict, which also sends the queued event, so no separate flush
    // follows.
    const bool ok = trap.ok();
    // A refused press is not recorded, so its later release is swallowed above.
    if (down && ok)
        heldButtons_.insert(*button);
    return ok;
}

void InputInjector::clicks(int& remainder, std::int32_t delta, unsigned positive, unsigned negative)
{
    // Summed in 64 bits, since the remainder plus an extreme delta could overflow 32.
    const std::int64_t total = std::int64_t(remainder) + delta;
    std::int64_t count = total / pixelsPerClick; // towards zero: the rest keeps its sign
    // Small deltas add up across calls. If pixelsPerClick were 10, a remainder of 4 and a delta of
    // 27 would give 3 clicks and leave 1; -31 in total would give 3 clicks the other way and leave
    // -1.
    remainder = int(total - count * pixelsPerClick);
    const unsigned button = count > 0 ? positive : negative;
    // The remainder is already settled, so clicks above the limit are dropped rather than carried
    // into the next scroll.
    count = std::min<std::int64_t>(std::llabs(count), maxClicksPerScroll);
    for (std::int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
        XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
    }
}

void InputInjector::scroll(std::int32_t dx, std::int32_t dy)
{
    if (!xtest_)
        return;
    refresh();
    // Positive amounts scroll up and left, as the wheel turned away and tilted left.
    clicks(scrollY_, dy, 4, 5);
    clicks(scrollX_, dx, 6, 7);
    XFlush(display_.get());
}

// The modifiers of `flags` that no held key gives yet go down, left keys only.
std::vector<InputInjector::KeyCode> InputInjector::pressModifiers(std::uint64_t flags)
{
    // These presses are temporary and not entered in held_; the caller must release the returned
    // codes itself.
    std::vector<KeyCode> added;
    for (const auto& n : flagKeys) {
        if (!(flags & n.flag))
            continue;
        const auto left = keycode(n.left), right = keycode(n.right);
        // Either side being held satisfies the flag. A keyboard without the left key is skipped,
        // even if it has the right one.
        if ((left && held_.count(*left)) || (right && held_.count(*right)) || !left)
            continue;
        fakeKey(*left, true);
        added.push_back(*left);
    }
    return added;
}

// The X modifier state a key pressed now with `flags` would see.
unsigned InputInjector::modifierState(std::uint64_t flags)
{
    XkbStateRec state{};
    if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success)
        return 0;
    // Starts from the effective state, which includes locked modifiers, so Caps Lock counts in the
    // translation.
    unsigned mods = state.mods;
    for (const auto& n : flagKeys) {
        if (flags & n.flag)
            mods |= n.mask;
    }
    // The layout group travels in bits 13 and 14 of the core state: group 1 adds 0x2000. Without
    // it the translation would use the first layout.
    return XkbBuildCoreState(mods, state.group);
}

bool InputInjector::key(std::uint16_t macCode, bool down, std::uint64_t flags)
{
    if (!xtest_)
        return false;
    refresh();
    const auto code = keycode(macCode);
    if (!code)
        return false;
    if (!down) {
        // The flags play no part in a release. It succeeds even if the key was not held.
        release(*code);
        XFlush(display_.get());
        return true;
    }
    // The key goes down with the event's modifiers, as a key event carrying those flags would.
    const std::vector<KeyCode> added = pressModifiers(flags);
    const bool isModifier = modifierKeys_.count(*code) > 0;
    // The insert both records the key and tells a first press from a repeat.
    if (!held_.insert(*code).second) {
        // A repeat. With the server's repeat off a second press would be dropped, so it goes as
        // the server's own repeats do: a release and a press. (Modifiers never repeat.)
        if (!isModifier)
            fakeKey(*code, false);
    } else if (!isModifier) {
        stopRepeating(*code);
    }
    fakeKey(*code, true);
    // Undone in reverse order once the key is down, leaving only the key itself held.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        fakeKey(*it, false);
    XFlush(display_.get());
    return true;
}

bool InputInjector::pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags)
{
    if (!xtest_)
        return false;
    refresh();
    // UTF-32 makes a character outside the basic plane count as one, where QString would count two
    // units.
    const std::u32string characters = text.toStdU32String();
    const auto code = keycode(macCode);
    if (!code || !xkb_ || characters.size() != 1)
        return false;
    // Compares the symbol the key would produce under these flags with the one the text needs. For
    // A, the A key matches with shift set and fails without it. On false nothing has been pressed,
    // so the caller can still deliver the text another way.
    const KeySym wanted = keysymFor(characters.front());
    KeySym produced = NoSymbol;
    unsigned consumed = 0;
    if (wanted == NoSymbol || !XkbTranslateKeyCode(xkb_.get(), *code, modifierState(flags), &consumed, &produced))
        return false;
    if (produced != wanted)
        return false;
    // The press goes through key(), so it is held and must be ended by a release like any other.
    return key(macCode, true, flags);
}

bool InputInjector::modifier(std::uint16_t macCode, bool down)
{
    if (!xtest_)
        return false;
    refresh();
    const auto code = keycode(macCode);
    // A modifier change never types: a letter's code here would press and hold that letter.
    if (!code || (macCode != mackey::capsLock && !modifierKeys_.count(*code)))
        return false;
    if (macCode == mackey::capsLock) {
        // The viewer reports the lock's state; X toggles it on each press.
        if (capsLocked() != down)
            tap(*code, false);
    } else if (down) {
        // A modifier already held is not pressed twice; release() gives the same protection on the
        // way up.
        if (held_.insert(*code).second)
            fakeKey(*code, true);
    } else {
        release(*code);
    }
    XFlush(display_.get());
    return true;
}

void InputInjector::tap(KeyCode code, bool shifted)
{
    // The press and release are complete here, so the key never enters held_. If the keyboard has
    // no left Shift, the key is tapped without it.
    const auto shift = keycode(mackey::shift);
    if (shifted && shift)
        fakeKey(*shift, true);
    fakeKey(code, true);
    fakeKey(code, false);
    if (shifted && shift)
        fakeKey(*shift, false);
}

std::optional<KeyCode> InputInjector::spareFor(KeySym keysym)
{
    // The front of spareUse_ is the next to be reassigned, so a match moves to the back.
    for (auto it = spareUse_.begin(); it != spareUse_.end(); ++it) {
        if (it->second == keysym) {
            const KeyCode code = it->first;
            spareUse_.erase(it);
            spareUse_.emplace_back(code, keysym);
            return code;
        }
    }
    std::optional<KeyCode> code;
    for (KeyCode spare : spares_) {
        // A spare that carries no symbol yet is preferred over taking one away.
        const bool used = std::any_of(spareUse_.begin(), spareUse_.end(),
                                      [spare](const auto& use) { return use.first == spare; });
        if (!used) {
            code = spare;
            break;
        }
    }
    if (!code) {
        // All spares carry characters: the one used longest ago is taken, so a client still
        // reading an earlier key press finds that key unchanged.
        if (spareUse_.empty())
            return std::nullopt;
        code = spareUse_.front().first;
        spareUse_.erase(spareUse_.begin());
    }
    std::vector<KeySym> row(std::size_t(symsPerKey_), NoSymbol);
    // Both the plain and the shifted level get the symbol, so Shift does not change the result.
    row[0] = keysym;
    if (symsPerKey_ > 1)
        row[1] = keysym;
    XChangeKeyboardMapping(display_.get(), *code, symsPerKey_, row.data(), 1);
    // Keeps the local copy in step at once. typeKeysym() searches it within the same text, before
    // refresh() can see the server's notice, and must no longer find the symbol that was replaced.
    std::copy(row.begin(), row.end(), keymap_.begin() + std::ptrdiff_t(*code - minKey_) * symsPerKey_);
    spareUse_.emplace_back(*code, keysym);
    return code;
}

void InputInjector::typeKeysym(KeySym keysym, bool capsLock)
{
    // A key of the current layout producing the symbol on its first or shifted level.
    for (int level = 0; level < std::min(2, symsPerKey_); ++level) {
        for (int code = minKey_; code <= maxKey_; ++code) {
            if (keymap_[std::size_t(code - minKey_) * std::size_t(symsPerKey_) + std::size_t(level)] != keysym)
                continue;
            bool shifted = level == 1;
            // Caps Lock already inverts letters. With it on, A sits on the shifted level but is
            // tapped without Shift, and a is tapped with it. Digits and signs are unaffected.
            if (capsLock && isCased(keysym))
                shifted = !shifted;
            tap(KeyCode(code), shifted);
            return;
        }
    }
    if (const auto spare = spareFor(keysym))
        tap(*spare, false);
}

void InputInjector::type(const QString& text)
{
    if (!xtest_ || text.isEmpty())
        return;
    refresh();
    std::vector<KeyCode> lifted;
    // Held modifiers go up for the duration of the text, since a held Control would turn letters
    // into shortcuts. They stay in held_, because the viewer still holds them, and are pressed
    // again below.
    for (KeyCode code : held_) {
        if (isHeldModifier(code)) {
            fakeKey(code, false);
            lifted.push_back(code);
        }
    }
    // Read once for the whole text, as it costs a round trip.
    const bool capsLock = capsLocked();
    for (char32_t c : text.toStdU32String()) {
        if (const KeySym keysym = keysymFor(c); keysym != NoSymbol)
            typeKeysym(keysym, capsLock);
    }
    for (KeyCode code : lifted)
        fakeKey(code, true);
    XFlush(display_.get());
}

std::optional<QPointF> InputInjector::pointerPosition()
{
    if (!display_)
        return std::nullopt;
    const auto position = x11::pointerPosition(display_.get());
    if (!position)
        return std::nullopt;
    // The inverse of moveTo(): root pixels become points relative to the main display's corner.
    return QPointF(*position - origin());
}

QRect InputInjector::mainBounds()
{
    if (!display_)
        return {};
    // Asks the server each time instead of using the cached origin. A failed query or an empty
    // list gives an empty rectangle.
    if (const auto displays = listDisplays(display_.get())) {
        for (const auto& info : *displays) {
            if (info.isMain)
                return info.bounds;
        }
    }
    return {};
}

} // namespace kestrow::x11

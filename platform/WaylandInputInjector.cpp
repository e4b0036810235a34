#include "WaylandInputInjector.h"

#include "MacKeyCodes.h"
#include "WaylandRegistry.h"
#include "core/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace kestrow::wayland {
namespace {

constexpr std::uint32_t keymapFormatXkbV1 = 1;
constexpr std::uint32_t axisVertical = 0, axisHorizontal = 1;
constexpr std::uint32_t axisSourceContinuous = 2;

std::uint32_t now()
{
    return std::uint32_t(Clock::current().monotonicMs());
}

void outputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                    const char*, int32_t)
{
    static_cast<InputInjector::Output*>(data)->position = QPoint(x, y);
}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t)
{
    if (flags & WL_OUTPUT_MODE_CURRENT)
        static_cast<InputInjector::Output*>(data)->pixels = QSize(width, height);
}
void outputDone(void*, wl_output*) {}
void outputScale(void* data, wl_output*, int32_t scale)
{
    static_cast<InputInjector::Output*>(data)->scale = scale > 0 ? scale : 1;
}
void outputName(void*, wl_output*, const char*) {}
void outputDescription(void*, wl_output*, const char*) {}
const wl_output_listener outputListener = {outputGeometry, outputMode, outputDone, outputScale, outputName,
                                           outputDescription};

struct Needed {
    std::uint64_t flag;
    std::uint16_t left, right;
};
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

InputInjector::InputInjector()
    : display_(connect())
    , xkb_(nullptr, xkb_context_unref)
    , keymap_(nullptr, xkb_keymap_unref)
    , state_(nullptr, xkb_state_unref)
{
    if (!display_)
        return;
    const Registry registry(display_.get());
    if (!registry.ok())
        return;
    seat_.reset(registry.bind(wl_seat_interface, 1));
    pointerManager_.reset(registry.bind(protocol::virtualPointerManager, 1));
    keyboardManager_.reset(registry.bind(protocol::virtualKeyboardManager, 1));
    for (const auto& [name, global] : registry.globals()) {
        if (name != wl_output_interface.name)
            continue;
        auto output = std::make_unique<Output>();
        output->proxy = static_cast<wl_proxy*>(wl_registry_bind(reinterpret_cast<wl_registry*>(registry.registry()),
                                                                global.name, &wl_output_interface, 2));
        wl_output_add_listener(reinterpret_cast<wl_output*>(output->proxy), &outputListener, output.get());
        outputs_.push_back(std::move(output));
    }
    if (!pointerManager_ || !keyboardManager_ || !seat_)
        return;
    pointer_.reset(wl_proxy_marshal_flags(pointerManager_.get(), protocol::pointerManager::createVirtualPointer,
                                          &protocol::virtualPointer, 1, 0, seat_.get(), nullptr));
    keyboard_.reset(wl_proxy_marshal_flags(keyboardManager_.get(), protocol::keyboardManager::createVirtualKeyboard,
                                           &protocol::virtualKeyboard, 1, 0, seat_.get(), nullptr));
    if (!uploadKeymap())
        keyboard_.reset();
    // The outputs' places and sizes arrive now; a compositor that refused the devices says so too.
    if (wl_display_roundtrip(display_.get()) < 0) {
        keyboard_.reset();
        pointer_.reset();
    }
}

InputInjector::~InputInjector()
{
    if (!display_)
        return;
    for (std::uint32_t code : std::set<std::uint32_t>(held_))
        sendKey(code, false);
    for (std::uint32_t button : heldButtons_) {
        if (pointer_)
            wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::button, nullptr, 1, 0, now(), button,
                                   WL_POINTER_BUTTON_STATE_RELEASED);
    }
    pointer_.reset();
    keyboard_.reset();
    for (auto& output : outputs_)
        wl_proxy_destroy(output->proxy);
    wl_display_roundtrip(display_.get());
}

bool InputInjector::uploadKeymap()
{
    xkb_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!xkb_)
        return false;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap_.reset(xkb_keymap_new_from_names(xkb_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap_)
        return false;
    state_.reset(xkb_state_new(keymap_.get()));
    const std::unique_ptr<char, void (*)(void*)> text(xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1),
                                                      free);
    if (!text || !state_)
        return false;
    const std::size_t size = std::strlen(text.get()) + 1;
    UniqueFd fd(memfd_create("kestrow-keymap", MFD_CLOEXEC));
    if (!fd || write(fd.get(), text.get(), size) != ssize_t(size))
        return false;
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::keymap, nullptr, 1, 0, keymapFormatXkbV1, fd.get(),
                           std::uint32_t(size));
    return true;
}

QRect InputInjector::layout() const
{
    QRect box;
    for (const auto& output : outputs_)
        box = box.united(QRect(output->position, output->size()));
    return box;
}

QRect InputInjector::mainBounds() const
{
    if (outputs_.empty() || outputs_.front()->size().isEmpty())
        return {};
    return QRect(QPoint(0, 0), outputs_.front()->size());
}

void InputInjector::flush()
{
    wl_display_flush(display_.get());
    // Nothing comes back for these requests but errors; reading keeps the queue short.
    wl_display_dispatch_pending(display_.get());
}

void InputInjector::moveTo(const QPointF& global)
{
    const QRect box = layout();
    if (!pointer_ || box.isEmpty())
        return;
    const QPoint origin = outputs_.front()->position;
    const auto x = std::clamp<long>(std::lround(origin.x() + global.x()) - box.left(), 0, box.width() - 1);
    const auto y = std::clamp<long>(std::lround(origin.y() + global.y()) - box.top(), 0, box.height() - 1);
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::motionAbsolute, nullptr, 1, 0, now(),
                           std::uint32_t(x), std::uint32_t(y), std::uint32_t(box.width()), std::uint32_t(box.height()));
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::frame, nullptr, 1, 0);
    flush();
}

std::optional<std::uint32_t> InputInjector::evdevButton(std::uint32_t macButton)
{
    switch (macButton) {
    case 0:
        return BTN_LEFT;
    case 1:
        return BTN_RIGHT;
    case 2:
        return BTN_MIDDLE;
    default:
        break;
    }
    if (macButton > 7)
        return std::nullopt;
    return BTN_SIDE + (macButton - 3);
}

bool InputInjector::button(std::uint32_t macButton, bool down)
{
    const auto button = evdevButton(macButton);
    if (!pointer_ || !button)
        return false;
    if (!down && !heldButtons_.erase(*button))
        return true;
    if (down)
        heldButtons_.insert(*button);
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::button, nullptr, 1, 0, now(), *button,
                           std::uint32_t(down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED));
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::frame, nullptr, 1, 0);
    flush();
    return true;
}

void InputInjector::scroll(std::int32_t dx, std::int32_t dy)
{
    if (!pointer_ || (dx == 0 && dy == 0))
        return;
    // Positive amounts scroll up and left; on Wayland, negative axis values do.
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::axisSource, nullptr, 1, 0, axisSourceContinuous);
    if (dy != 0)
        wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::axis, nullptr, 1, 0, now(), axisVertical,
                               wl_fixed_from_int(-dy));
    if (dx != 0)
        wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::axis, nullptr, 1, 0, now(), axisHorizontal,
                               wl_fixed_from_int(-dx));
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::frame, nullptr, 1, 0);
    flush();
}

std::optional<std::uint32_t> InputInjector::keycode(std::uint16_t macCode) const
{
    const auto name = xkbNameForMacKeyCode(macCode);
    if (!keymap_ || !name)
        return std::nullopt;
    const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_.get(), std::string(*name).c_str());
    if (code == XKB_KEYCODE_INVALID)
        return std::nullopt;
    return code;
}

void InputInjector::sendKey(std::uint32_t xkbCode, bool down)
{
    if (down)
        held_.insert(xkbCode);
    else
        held_.erase(xkbCode);
    // The compositor keeps no modifier state for a virtual keyboard: it is sent with every key.
    xkb_state_update_key(state_.get(), xkbCode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::key, nullptr, 1, 0, now(), xkbCode - 8,
                           std::uint32_t(down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED));
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::modifiers, nullptr, 1, 0,
                           xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                           xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                           xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                           xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
}

bool InputInjector::key(std::uint16_t macCode, bool down, std::uint64_t flags)
{
    const auto code = keycode(macCode);
    if (!keyboard_ || !code)
        return false;
    if (!down) {
        if (held_.count(*code))
            sendKey(*code, false);
        flush();
        return true;
    }
    // The key goes down with the event's modifiers, as a key event carrying those flags would.
    std::vector<std::uint32_t> added;
    for (const auto& n : needed) {
        if (!(flags & n.flag))
            continue;
        const auto left = keycode(n.left), right = keycode(n.right);
        if (!left || held_.count(*left) || (right && held_.count(*right)))
            continue;
        sendKey(*left, true);
        added.push_back(*left);
    }
    sendKey(*code, true);
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        sendKey(*it, false);
    flush();
    return true;
}

bool InputInjector::pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags)
{
    const std::u32string characters = text.toStdU32String();
    const auto code = keycode(macCode);
    if (!keyboard_ || !code || characters.size() != 1)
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
    xkb_state_update_mask(probe.get(), depressed, xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                          xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED), 0, 0,
                          xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    if (xkb_state_key_get_one_sym(probe.get(), *code) != wanted)
        return false;
    return key(macCode, true, flags);
}

bool InputInjector::modifier(std::uint16_t macCode, bool down)
{
    const auto code = keycode(macCode);
    // A modifier change never types: a letter's code here would press and hold that letter.
    if (!keyboard_ || !code || (macCode != mackey::capsLock && !isModifierKey(macCode)))
        return false;
    if (macCode == mackey::capsLock) {
        // The viewer reports the lock's state; pressing the key toggles it.
        const bool locked = xkb_state_mod_name_is_active(state_.get(), XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        if (locked != down)
            tap(*code, false);
    } else if (down != bool(held_.count(*code))) {
        sendKey(*code, down);
    }
    flush();
    return true;
}

void InputInjector::tap(std::uint32_t xkbCode, bool shifted)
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

void InputInjector::type(const QString& text)
{
    if (!keyboard_ || text.isEmpty())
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
        const xkb_keysym_t wanted = c == U'\n' || c == U'\r' ? XKB_KEY_Return : xkb_utf32_to_keysym(c);
        bool typed = false;
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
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
    for (std::uint32_t code : lifted)
        sendKey(code, true);
    flush();
}

} // namespace kestrow::wayland

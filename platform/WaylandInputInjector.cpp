/*
 * Injects pointer and keyboard input into a compositor through virtual devices created on a
 * private Wayland connection. The constructor binds the globals, creates both devices, uploads the
 * keymap and waits once for the outputs' geometry; if a device is missing, its methods do nothing.
 * Keys pass through keys_, which calls back into sendKey() for each change, while pointer events
 * are built here from the output layout. Requests are queued, and the public input methods end
 * with a flush() once they have sent something.
 */
#include "WaylandInputInjector.h"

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

namespace kestrow::wayland {
namespace {

constexpr std::uint32_t keymapFormatXkbV1 = 1;
constexpr std::uint32_t axisVertical = 0, axisHorizontal = 1;
constexpr std::uint32_t axisSourceContinuous = 2;

// Event times are 32-bit milliseconds, so they wrap around after about 49.7 days.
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
// libwayland aborts on an event whose handler is null, so the ignored events have empty functions
// too.
const wl_output_listener outputListener = {outputGeometry, outputMode, outputDone, outputScale, outputName,
                                           outputDescription};

} // namespace

InputInjector::InputInjector()
    : display_(connect())
    , keys_([this](std::uint32_t evdev, bool down) { sendKey(evdev, down); })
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
        // The listener keeps this address, so each Output lives on the heap, where growth of
        // outputs_ does not move it.
        auto output = std::make_unique<Output>();
        output->proxy = static_cast<wl_proxy*>(wl_registry_bind(reinterpret_cast<wl_registry*>(registry.registry()),
                                                                global.name, &wl_output_interface, 2));
        wl_output_add_listener(reinterpret_cast<wl_output*>(output->proxy), &outputListener, output.get());
        outputs_.push_back(std::move(output));
    }
    if (!pointerManager_ || !keyboardManager_ || !seat_)
        return;
    // The last nullptr holds the place of the new object, whose id libwayland fills in.
    pointer_.reset(wl_proxy_marshal_flags(pointerManager_.get(), protocol::pointerManager::createVirtualPointer,
                                          &protocol::virtualPointer, 1, 0, seat_.get(), nullptr));
    keyboard_.reset(wl_proxy_marshal_flags(keyboardManager_.get(), protocol::keyboardManager::createVirtualKeyboard,
                                           &protocol::virtualKeyboard, 1, 0, seat_.get(), nullptr));
    // The keymap has to precede the first key; without it the keyboard is dropped, which makes
    // usable() false.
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
    // Held keys and buttons go up while the devices still exist, so that none stays pressed in the
    // compositor.
    if (keyboard_)
        keys_.releaseAll();
    for (std::uint32_t button : heldButtons_) {
        if (pointer_)
            wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::button, nullptr, 1, 0, now(), button,
                                   WL_POINTER_BUTTON_STATE_RELEASED);
    }
    pointer_.reset();
    keyboard_.reset();
    // Version 2 of wl_output has no release request, so these proxies are dropped on this side
    // only.
    for (auto& output : outputs_)
        wl_proxy_destroy(output->proxy);
    // Waits until the compositor has handled the releases before display_ is closed.
    wl_display_roundtrip(display_.get());
}

bool InputInjector::uploadKeymap()
{
    const std::string text = keys_.keymapText();
    if (text.empty())
        return false;
    // The terminating zero belongs to the size: 10 bytes of text are sent as 11.
    const std::size_t size = text.size() + 1;
    UniqueFd fd(memfd_create("kestrow-keymap", MFD_CLOEXEC));
    if (!fd || write(fd.get(), text.c_str(), size) != ssize_t(size))
        return false;
    // libwayland duplicates the descriptor for the request, so fd may close on return.
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::keymap, nullptr, 1, 0, keymapFormatXkbV1, fd.get(),
                           std::uint32_t(size));
    return true;
}

QRect InputInjector::layout() const
{
    // Starts null, and united() with a null rectangle gives the other one: 1920x1080 at 0,0 and
    // 1280x1024 at 1920,0 make 3200x1080.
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
    // Global points start at the first output, while the request counts from the layout's corner.
    // With the first output at 1280 in a layout 3200 wide from 0, a global x of 100 becomes 1380
    // of 3200, and 5000 is held at 3199.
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
    // 3 gives BTN_SIDE, 4 gives BTN_EXTRA and 7, the last one accepted, gives BTN_TASK.
    return BTN_SIDE + (macButton - 3);
}

bool InputInjector::button(std::uint32_t macButton, bool down)
{
    const auto button = evdevButton(macButton);
    if (!pointer_ || !button)
        return false;
    // A release of a button that is not held is swallowed but reported as handled; a press is sent
    // even if the button is held already.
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
    // wl_fixed_t has 8 fraction bits: a dy of 3 goes out as -3, stored as -768. An axis without
    // movement is left out.
    if (dy != 0)
        wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::axis, nullptr, 1, 0, now(), axisVertical,
                               wl_fixed_from_int(-dy));
    if (dx != 0)
        wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::axis, nullptr, 1, 0, now(), axisHorizontal,
                               wl_fixed_from_int(-dx));
    wl_proxy_marshal_flags(pointer_.get(), protocol::pointer::frame, nullptr, 1, 0);
    flush();
}

void InputInjector::sendKey(std::uint32_t evdev, bool down)
{
    // The compositor keeps no modifier state for a virtual keyboard: it is sent with every key.
    const UsKeyboard::Modifiers mods = keys_.modifiers();
    // keys_ has already taken this key into account, so a shift press is followed by modifiers
    // that contain shift. Callers must have checked keyboard_, and they flush afterwards.
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::key, nullptr, 1, 0, now(), evdev,
                           std::uint32_t(down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED));
    wl_proxy_marshal_flags(keyboard_.get(), protocol::keyboard::modifiers, nullptr, 1, 0, mods.depressed, mods.latched,
                           mods.locked, mods.group);
}

bool InputInjector::key(std::uint16_t macCode, bool down, std::uint64_t flags)
{
    if (!keyboard_)
        return false;
    const bool known = keys_.key(macCode, down, flags);
    // One call may have queued several keys, such as an added shift around a letter, and a single
    // flush covers them.
    flush();
    return known;
}

bool InputInjector::pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags)
{
    if (!keyboard_ || !keys_.pressIfItTypes(macCode, text, flags))
        return false;
    flush();
    return true;
}

bool InputInjector::modifier(std::uint16_t macCode, bool down)
{
    if (!keyboard_)
        return false;
    const bool known = keys_.modifier(macCode, down);
    flush();
    return known;
}

void InputInjector::type(const QString& text)
{
    if (!keyboard_)
        return;
    // The whole text is queued before the flush, though libwayland sends earlier when its buffer
    // fills.
    keys_.type(text);
    flush();
}

} // namespace kestrow::wayland

/*
 * Turns pointer, button, wheel, key and text input into notify calls on the one remote-desktop
 * session kept in current(). setInputSession names that session; input calls look it up again
 * through drivable, which also checks that it has the device needed. Keys take two paths:
 * positions go through keys_, which calls back into sendKey with key codes, while text goes
 * through sendSymbol as key symbols. heldButtons_ and heldText_ remember what is down, so that a
 * release matches its press.
 */
#include "PortalInputInjector.h"

#include "ScreenCastPortal.h"
#include "WaylandInputInjector.h"

#include <algorithm>
#include <cmath>

#include <xkbcommon/xkbcommon.h>

namespace kestrow::portal {
namespace {

QPointer<ScreenCastSession>& current()
{
    static QPointer<ScreenCastSession> session;
    return session;
}

ScreenCastSession* drivable(std::uint32_t device)
{
    ScreenCastSession* session = current();
    return session && (session->devices() & device) ? session : nullptr;
}

// A stream without a position counts as being at 0, 0; one without a size gives an empty
// rectangle, for which moveTo skips the clamping.
QRect placeOf(const ScreenCastStream& stream)
{
    return QRect(stream.position.value_or(QPoint()), stream.size.value_or(QSize()));
}

} // namespace

void setInputSession(ScreenCastSession* session)
{
    current() = session;
}

ScreenCastSession* inputSession()
{
    return current();
}

bool remoteInputOffered()
{
    const std::uint32_t both = deviceType::keyboard | deviceType::pointer;
    return (availableDeviceTypes() & both) == both;
}

// The callback holds `this`, so the object has to stay at the address where it was built.
InputInjector::InputInjector() : keys_([this](std::uint32_t evdev, bool down) { sendKey(evdev, down); }) {}

QRect InputInjector::mainBounds() const
{
    const ScreenCastSession* session = current();
    if (!session || session->streams().empty())
        return {};
    return placeOf(session->streams().front());
}

void InputInjector::moveTo(const QPointF& global)
{
    ScreenCastSession* session = drivable(deviceType::pointer);
    if (!session || session->streams().empty())
        return;
    // The stream under the point, else the nearest one, and the point inside it.
    const QPoint at(int(std::lround(global.x())), int(std::lround(global.y())));
    // Stays the target when no stream contains the point.
    const ScreenCastStream* target = &session->streams().front();
    for (const ScreenCastStream& stream : session->streams()) {
        if (placeOf(stream).contains(at)) {
            target = &stream;
            break;
        }
    }
    const QRect place = placeOf(*target);
    double x = global.x() - place.left(), y = global.y() - place.top();
    if (!place.isEmpty()) {
        // Rounding can pick a stream just beyond the point: 1919.6 rounds into one starting at
        // 1920, gives -0.4 and is clamped to 0.
        x = std::clamp(x, 0.0, double(place.width() - 1));
        y = std::clamp(y, 0.0, double(place.height() - 1));
    }
    session->notify("NotifyPointerMotionAbsolute", {QVariant::fromValue(target->node), x, y});
}

bool InputInjector::button(std::uint32_t macButton, bool down)
{
    const auto button = wayland::InputInjector::evdevButton(macButton);
    ScreenCastSession* session = drivable(deviceType::pointer);
    if (!session || !button)
        return false;
    // A release with no recorded press is not sent but counts as handled; the erase in the test is
    // also what forgets the button.
    if (!down && !heldButtons_.erase(*button))
        return true;
    if (down)
        heldButtons_.insert(*button);
    session->notify("NotifyPointerButton", {int(*button), down ? 1u : 0u});
    return true;
}

void InputInjector::scroll(std::int32_t dx, std::int32_t dy)
{
    ScreenCastSession* session = drivable(deviceType::pointer);
    if (!session || (dx == 0 && dy == 0))
        return;
    // Positive amounts scroll up and left; in the portal's axis, negative values do. The
    // viewer's amounts are pixels, which a smooth axis takes as they are.
    session->notify("NotifyPointerAxis", {double(-dx), double(-dy)}, {{QStringLiteral("finish"), true}});
}

// A key pressed by pressIfItTypes went down as a symbol, so its release must send that same
// symbol; a key code would leave the symbol held.
bool InputInjector::key(std::uint16_t macCode, bool down, std::uint64_t flags)
{
    if (!down) {
        if (const auto held = heldText_.find(macCode); held != heldText_.end()) {
            sendSymbol(held->second, false);
            heldText_.erase(held);
            return true;
        }
    }
    return keys_.key(macCode, down, flags);
}

// Counts in UTF-32, so a character outside the 16-bit range is still one. Returns false, with
// nothing sent, for text of any other length, a key already holding a symbol, a character without
// a key symbol, or no keyboard to drive.
bool InputInjector::pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t)
{
    const std::u32string characters = text.toStdU32String();
    if (characters.size() != 1 || heldText_.count(macCode))
        return false;
    const xkb_keysym_t symbol = xkb_utf32_to_keysym(characters.front());
    if (symbol == XKB_KEY_NoSymbol || !drivable(deviceType::keyboard))
        return false;
    heldText_[macCode] = symbol;
    sendSymbol(symbol, true);
    return true;
}

void InputInjector::type(const QString& text)
{
    for (char32_t c : text.toStdU32String()) {
        const xkb_keysym_t symbol = c == U'\n' || c == U'\r' ? XKB_KEY_Return : xkb_utf32_to_keysym(c);
        if (symbol == XKB_KEY_NoSymbol)
            continue;
        sendSymbol(symbol, true);
        sendSymbol(symbol, false);
    }
}

void InputInjector::sendSymbol(std::uint32_t keysym, bool down)
{
    if (ScreenCastSession* session = drivable(deviceType::keyboard))
        session->notify("NotifyKeyboardKeysym", {int(keysym), down ? 1u : 0u});
}

void InputInjector::sendKey(std::uint32_t evdev, bool down)
{
    if (ScreenCastSession* session = drivable(deviceType::keyboard))
        session->notify("NotifyKeyboardKeycode", {int(evdev), down ? 1u : 0u});
}

} // namespace kestrow::portal

/*
 * Puts the X11, Wayland and portal injectors behind the one InputBackend interface. DesktopInput
 * owns an injector and forwards the calls to it, so the three injector classes need matching
 * method names but no common base. desktopInput() looks at the session and decides which of them
 * gets built.
 */
#include "InputBackend.h"

#include "platform/DesktopSession.h"
#include "platform/PortalInputInjector.h"
#include "platform/WaylandInputInjector.h"
#include "platform/X11InputInjector.h"

namespace kestrow {
namespace {

template <class Injector>
class DesktopInput final : public InputBackend {
public:
    QRect mainBounds() override { return in_.mainBounds(); }
    void moveTo(const QPointF& global) override { in_.moveTo(global); }
    // The one call not forwarded to in_: the button lookups are static and named differently on
    // X11 and Wayland, so each injector type gets its own specialisation below.
    bool knowsButton(std::uint32_t macButton) const override;
    bool button(std::uint32_t macButton, bool down) override { return in_.button(macButton, down); }
    void scroll(std::int32_t dx, std::int32_t dy) override { in_.scroll(dx, dy); }
    bool key(std::uint16_t macCode, bool down, std::uint64_t flags) override { return in_.key(macCode, down, flags); }
    bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags) override
    {
        return in_.pressIfItTypes(macCode, text, flags);
    }
    bool modifier(std::uint16_t macCode, bool down) override { return in_.modifier(macCode, down); }
    void type(const QString& text) override { in_.type(text); }
    std::optional<QPointF> pointerPosition() override { return in_.pointerPosition(); }

private:
    Injector in_;
};

template <>
bool DesktopInput<x11::InputInjector>::knowsButton(std::uint32_t macButton) const
{
    return x11::InputInjector::xButton(macButton).has_value();
}

template <>
bool DesktopInput<wayland::InputInjector>::knowsButton(std::uint32_t macButton) const
{
    return wayland::InputInjector::evdevButton(macButton).has_value();
}

// The portal takes the same evdev button numbers as the Wayland back end and shares its lookup.
template <>
bool DesktopInput<portal::InputInjector>::knowsButton(std::uint32_t macButton) const
{
    return wayland::InputInjector::evdevButton(macButton).has_value();
}

} // namespace

std::unique_ptr<InputBackend> desktopInput()
{
    // The portal is asked only inside a Wayland session; an X11 session goes straight to XTEST.
    if (platform::currentDesktopSession() == platform::DesktopSession::wayland) {
        if (portal::remoteInputOffered())
            return std::make_unique<DesktopInput<portal::InputInjector>>();
        return std::make_unique<DesktopInput<wayland::InputInjector>>();
    }
    return std::make_unique<DesktopInput<x11::InputInjector>>();
}

} // namespace kestrow

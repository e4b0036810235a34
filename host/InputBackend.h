#pragma once
#include <QPointF>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace kestrow {

// What the injector needs of the desktop's input: hardware-level pointer and key events in
// macOS terms (button numbers, virtual key codes, modifier flags). The desktop's own back end
// does it on X11 or Wayland; a stand-in lets the injector's bookkeeping be driven without one.
class InputBackend {
public:
    virtual ~InputBackend() = default;

    // The main display, in global points.
    virtual QRect mainBounds() = 0;
    virtual void moveTo(const QPointF& global) = 0;
    // Whether `macButton` has a button here at all.
    virtual bool knowsButton(std::uint32_t macButton) const = 0;
    virtual bool button(std::uint32_t macButton, bool down) = 0;
    virtual void scroll(std::int32_t dx, std::int32_t dy) = 0;
    virtual bool key(std::uint16_t macCode, bool down, std::uint64_t flags) = 0;
    // Presses the key when it gives `text` on this computer's layout; false when it does not.
    virtual bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags) = 0;
    virtual bool modifier(std::uint16_t macCode, bool down) = 0;
    // Types `text` whatever the layout.
    virtual void type(const QString& text) = 0;
    virtual std::optional<QPointF> pointerPosition() = 0;
};

// The back end of the desktop this program runs in: in a Wayland session the remote-desktop
// portal where it offers a pointer and a keyboard, else the compositor's virtual pointer and
// keyboard; XTEST otherwise.
std::unique_ptr<InputBackend> desktopInput();

} // namespace kestrow

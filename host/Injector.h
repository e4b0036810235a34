#pragma once
#include "platform/WaylandInputInjector.h"
#include "platform/X11InputInjector.h"

#include <QJsonObject>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>

namespace kestrow {

// Turns the viewer's input messages ("mm", "mb", "sc", "k", "fl") into hardware-level input on
// this computer, and remembers what it holds so that releaseAll() can let go of everything.
// Main thread only. In a Wayland session the input goes through the compositor's virtual pointer
// and keyboard instead of XTEST.
class Injector {
    x11::InputInjector x11_; // first: the members below read from it
    std::unique_ptr<wayland::InputInjector> wayland_;

    // Calls `use` with the back end of this session.
    template <class Use>
    decltype(auto) input(Use&& use)
    {
        return wayland_ ? use(*wayland_) : use(x11_);
    }

public:
    // The target rectangle starts as the main display's.
    Injector();

    // Injects one input message; anything else is ignored and not counted.
    void handle(const QJsonObject& message);
    // Lets go of every held key and button and clears the modifiers.
    void releaseAll();

    // Where the pointer is now, in global points (nothing when it cannot be read).
    std::optional<QPointF> systemPointer()
    {
        return input([](auto& in) { return in.pointerPosition(); });
    }

    // The display being controlled, in global points; set by the session.
    QRectF bounds;
    // Input messages handled in this session.
    std::int64_t count = 0;
    // Where "mm" or "mb" last put the pointer, and when (Clock::current().monotonicMs()).
    std::optional<QPointF> lastPoint;
    std::int64_t lastPointAt = std::numeric_limits<std::int64_t>::min();

    const std::set<std::uint32_t>& buttons() const { return buttons_; }
    const std::set<std::uint16_t>& keysDown() const { return keysDown_; }
    std::uint64_t flags() const { return flags_; }

private:
    QPointF point(const QJsonObject& message);
    void mouseMove(const QJsonObject& message);
    void mouseButton(const QJsonObject& message);
    void scroll(const QJsonObject& message);
    void key(const QJsonObject& message);
    void modifier(const QJsonObject& message);

    std::set<std::uint32_t> buttons_;
    std::set<std::uint16_t> keysDown_;
    std::uint64_t flags_ = 0;
};

} // namespace kestrow

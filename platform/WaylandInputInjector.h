#pragma once
#include "WaylandHandles.h"
#include "UsKeyboard.h"
#include "VirtualInputProtocol.h"

#include <QPointF>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kestrow::wayland {

// Hardware-level input on a wlroots desktop (sway and others) through a virtual pointer and a
// virtual keyboard of our own, on a connection of its own (main thread). It offers what
// x11::InputInjector offers: positions in global points (origin at the main display's top-left,
// the first output), keys as macOS virtual key codes mapped by position to evdev codes of a US
// keymap that it gives the compositor, buttons as macOS button numbers.
class InputInjector {
public:
    InputInjector();
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    bool usable() const { return pointer_ && keyboard_; }

    void moveTo(const QPointF& global);
    bool button(std::uint32_t macButton, bool down);
    void scroll(std::int32_t dx, std::int32_t dy);
    bool key(std::uint16_t macCode, bool down, std::uint64_t flags);
    // Presses the key at `macCode` as key() does when the US keymap produces `text` there with
    // the modifiers it would go down with; false, pressing nothing, otherwise.
    bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags);
    bool modifier(std::uint16_t macCode, bool down);
    // Types `text` with the keys of the US keymap; characters it has no key for are left out.
    void type(const QString& text);

    // Wayland tells no program where the pointer is: nothing.
    std::optional<QPointF> pointerPosition() { return std::nullopt; }
    QRect mainBounds() const;

    // The evdev button for a macOS button: left, right, middle, then side, extra, forward, back, task.
    static std::optional<std::uint32_t> evdevButton(std::uint32_t macButton);

    struct Output {
        QPoint position; // in the compositor's layout
        QSize pixels;    // its current mode
        int scale = 1;
        wl_proxy* proxy = nullptr;
        // Its size in the layout, where the pointer moves.
        QSize size() const { return scale > 1 ? pixels / scale : pixels; }
    };

private:
    bool uploadKeymap();
    void sendKey(std::uint32_t evdev, bool down);
    void flush();
    QRect layout() const;

    DisplayPtr display_;
    ProxyPtr<> registry_;
    ProxyPtr<> seat_;
    ProxyPtr<protocol::pointerManager::destroy> pointerManager_;
    ProxyPtr<> keyboardManager_;
    ProxyPtr<protocol::pointer::destroy> pointer_;
    ProxyPtr<protocol::keyboard::destroy> keyboard_;
    std::vector<std::unique_ptr<Output>> outputs_;

    UsKeyboard keys_;
    std::set<std::uint32_t> heldButtons_; // evdev buttons held down
};

} // namespace kestrow::wayland

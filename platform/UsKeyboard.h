#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace kestrow::wayland {

// A keyboard with a US keymap, driven by macOS key positions: it keeps what is held and the
// modifier state, and hands every key change to `send` as an evdev code. The Wayland back ends
// (the compositor's virtual keyboard, the remote-desktop portal) differ only in how they send.
class UsKeyboard {
public:
    explicit UsKeyboard(std::function<void(std::uint32_t evdev, bool down)> send);
    ~UsKeyboard();
    UsKeyboard(const UsKeyboard&) = delete;
    UsKeyboard& operator=(const UsKeyboard&) = delete;

    bool ok() const { return bool(state_); }
    // The keymap as xkb text, for a compositor that is told which keymap the keys mean.
    std::string keymapText() const;
    struct Modifiers {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    };
    Modifiers modifiers() const;

    bool key(std::uint16_t macCode, bool down, std::uint64_t flags);
    // Presses the key at `macCode` as key() does when the US keymap produces `text` there with
    // the modifiers it would go down with; false, pressing nothing, otherwise.
    bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags);
    bool modifier(std::uint16_t macCode, bool down);
    // Types `text` with the keys of the US keymap; characters it has no key for are left out.
    void type(const QString& text);
    // Lets go of every held key.
    void releaseAll();

private:
    std::optional<std::uint32_t> keycode(std::uint16_t macCode) const; // xkb key code (evdev + 8)
    void sendKey(std::uint32_t xkbCode, bool down);
    void tap(std::uint32_t xkbCode, bool shifted);

    std::function<void(std::uint32_t, bool)> send_;
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> xkb_;
    std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap_;
    std::unique_ptr<xkb_state, void (*)(xkb_state*)> state_;
    std::set<std::uint32_t> held_; // xkb key codes held down
};

} // namespace kestrow::wayland

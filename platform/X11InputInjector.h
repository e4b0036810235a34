#pragma once
#include "X11Handles.h"

#include <QPoint>
#include <QRect>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace kestrow::x11 {

// Hardware-level input through XTEST, on a connection of its own (main thread). Positions are
// global points (origin at the main display's top-left); keys are macOS virtual key codes,
// mapped by position; buttons are macOS button numbers.
class InputInjector {
public:
    InputInjector();
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    bool usable() const { return xtest_; }

    void moveTo(const QPointF& global);
    // False when the number names no X button.
    bool button(std::uint32_t macButton, bool down);
    // Pixel deltas become wheel clicks; what is left over waits for the next scroll.
    void scroll(std::int32_t dx, std::int32_t dy);
    // A key at the position `macCode` names, pressed with the modifiers of `flags` that are not
    // held already, and held until it is released: the X server does not auto-repeat it
    // meanwhile (the viewer sends its own repeats, each a press of a key already down).
    // Releasing a key this injector does not hold does nothing.
    bool key(std::uint16_t macCode, bool down, std::uint64_t flags);
    // Presses the key at `macCode` as key() does when this computer's layout produces `text` at
    // that position with the modifiers it would go down with; false, pressing nothing, otherwise.
    bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags);
    // A modifier key held or let go; Caps Lock is toggled into the asked state. Other keys are
    // not pressed.
    bool modifier(std::uint16_t macCode, bool down);
    // Types `text` exactly, whatever the layout: held modifiers are lifted meanwhile, and
    // characters no key produces go through a spare key code.
    void type(const QString& text);

    std::optional<QPointF> pointerPosition();
    // The main display's rectangle in global points; empty without a display.
    QRect mainBounds();

    // X button for a macOS button: left 1, right 3, middle 2, further buttons from 8 on.
    static std::optional<unsigned> xButton(std::uint32_t macButton);
    // Pixels of scrolling that make one wheel click.
    static constexpr int pixelsPerClick = 10;

private:
    void refresh();
    void loadKeyboard();
    QPoint origin();
    using KeyCode = std::uint8_t;
    using KeySym = unsigned long;
    std::optional<KeyCode> keycode(std::uint16_t macCode) const;
    bool isHeldModifier(KeyCode code) const;
    bool capsLocked();
    void fakeKey(KeyCode code, bool down);
    void release(KeyCode code);
    std::vector<KeyCode> pressModifiers(std::uint64_t flags);
    unsigned modifierState(std::uint64_t flags);
    void stopRepeating(KeyCode code);
    void restoreRepeating(KeyCode code);
    void tap(KeyCode code, bool shifted);
    void typeKeysym(KeySym keysym, bool capsLock);
    std::optional<KeyCode> spareFor(KeySym keysym);
    void clicks(int& remainder, std::int32_t delta, unsigned positive, unsigned negative);

    DisplayPtr display_;
    bool xtest_ = false;
    std::unordered_map<std::uint16_t, KeyCode> keycodes_; // macOS code to X key code
    std::set<KeyCode> modifierKeys_;
    std::set<KeyCode> held_;
    std::set<KeyCode> repeatStopped_;                      // auto-repeat turned off while held
    std::set<unsigned> heldButtons_;
    int minKey_ = 0;
    int maxKey_ = 0;
    int symsPerKey_ = 0;
    std::vector<KeySym> keymap_;
    XkbPtr xkb_;                                           // the layout, to read a key's symbol
    std::vector<KeyCode> spares_;                          // key codes no layout uses
    std::vector<std::pair<KeyCode, KeySym>> spareUse_;     // least recently used first
    QPoint origin_;
    std::optional<std::int64_t> originReadAt_;
    int scrollX_ = 0;
    int scrollY_ = 0;
};

} // namespace kestrow::x11

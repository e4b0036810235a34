#pragma once
#include "UsKeyboard.h"

#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <map>
#include <set>

namespace kestrow::portal {

class ScreenCastSession;

// The remote-desktop session whose devices drive this desktop: the main display's capture
// shares its screen through it and names it here once granted (main thread; a destroyed
// session reads as none).
void setInputSession(ScreenCastSession* session);
ScreenCastSession* inputSession();

// Whether input goes through the remote-desktop portal: it offers a keyboard and a pointer
// (GNOME, KDE). Elsewhere the compositor's own virtual devices are used.
bool remoteInputOffered();

// Hardware-level input through the remote-desktop portal, on the session of inputSession() at
// each call: what wayland::InputInjector offers, with positions in the compositor's layout (as
// the streams give them) sent relative to the stream they fall on, keys as evdev codes of the
// macOS key positions, buttons as evdev buttons. Text goes as key symbols, which the desktop
// types with its own layout (a key code would mean the US key there only on a US layout). Before
// a session is granted nothing is sent.
class InputInjector {
public:
    InputInjector();

    void moveTo(const QPointF& global);
    bool button(std::uint32_t macButton, bool down);
    void scroll(std::int32_t dx, std::int32_t dy);
    bool key(std::uint16_t macCode, bool down, std::uint64_t flags);
    // Presses the symbol of `text`, held until the key at `macCode` goes up.
    bool pressIfItTypes(std::uint16_t macCode, const QString& text, std::uint64_t flags);
    bool modifier(std::uint16_t macCode, bool down) { return keys_.modifier(macCode, down); }
    void type(const QString& text);
    // The portal tells no program where the pointer is: nothing.
    std::optional<QPointF> pointerPosition() { return std::nullopt; }
    // The first stream's place, once a session shares one; the session sets the real target.
    QRect mainBounds() const;

private:
    void sendKey(std::uint32_t evdev, bool down);
    void sendSymbol(std::uint32_t keysym, bool down);

    wayland::UsKeyboard keys_;
    std::set<std::uint32_t> heldButtons_;            // evdev buttons held down
    std::map<std::uint16_t, std::uint32_t> heldText_; // key symbols held down, by the key that holds them
};

} // namespace kestrow::portal

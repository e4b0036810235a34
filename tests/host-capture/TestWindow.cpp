/*
 * Opens a plain X window on its own connection, so that tests can show known colours and see which
 * input really reaches a client. The constructor returns once the window is mapped and painted.
 * After that, pump() moves waiting X events into `events_`, which waitForEvents(), events() and
 * clear() share. Nothing is locked, so a window belongs to one thread. Except for ok() and
 * display(), the methods need a successful connection, so callers check ok() first.
 */
#include "TestWindow.h"

#include <QThread>

#include <cstring>
#include <string_view>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestrow::test {

TestWindow::TestWindow(const QRect& rootRect, std::uint32_t background)
    : rect_(rootRect)
{
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        return;
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving, framing or delaying the window, so it covers exactly the
    // rectangle asked for.
    attributes.override_redirect = True;
    attributes.background_pixel = background;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask
        | PointerMotionMask | ExposureMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), rootRect.x(), rootRect.y(),
                            unsigned(rootRect.width()), unsigned(rootRect.height()), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                            &attributes);
    XMapRaised(display_, window_);
    // StructureNotifyMask above is what makes MapNotify arrive. Setting the focus on a window that
    // is not yet viewable is an X error, so this wait has to come first.
    for (;;) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify)
            break;
    }
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XClearWindow(display_, window_);
    // Waits until the server has handled the requests above, so the background is painted when the
    // constructor returns.
    XSync(display_, False);
}

TestWindow::~TestWindow()
{
    if (!display_)
        return;
    if (window_)
        XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void TestWindow::fill(const QRect& rect, std::uint32_t rgb)
{
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, window_, gc, rect.x(), rect.y(), unsigned(rect.width()), unsigned(rect.height()));
    XFreeGC(display_, gc);
    XSync(display_, False);
}

// Xlib's keymap cache can miss the last of several quick remappings of spare key codes; the
// server's own table is always current.
unsigned long TestWindow::serverKeysym(unsigned int keycode, unsigned int state) const
{
    int perKeycode = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &perKeycode);
    if (!syms)
        return NoSymbol;
    // Index 0 is the plain symbol and index 1 the shifted one. With Shift held and no second
    // symbol, the plain one is used. Other modifiers, such as Caps Lock, are not considered.
    KeySym keysym = NoSymbol;
    if ((state & ShiftMask) && perKeycode > 1)
        keysym = syms[1];
    if (keysym == NoSymbol && perKeycode > 0)
        keysym = syms[0];
    XFree(syms);
    return keysym;
}

void TestWindow::pump()
{
    // XPending() does not block, so this takes what is there and returns. Each `continue` below
    // goes on to the next event without recording the current one.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        SeenEvent seen;
        seen.type = event.type;
        switch (event.type) {
        case MappingNotify:
            // Refreshes Xlib's cached keymap, so later key events are looked up in the new
            // mapping.
            XRefreshKeyboardMapping(&event.xmapping);
            continue;
        case KeyPress:
        case KeyRelease: {
            char text[16];
            KeySym keysym = NoSymbol;
            XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            // XLookupString() found no symbol, so ask the server's table instead.
            if (keysym == NoSymbol)
                keysym = serverKeysym(event.xkey.keycode, event.xkey.state);
            seen.detail = event.xkey.keycode;
            seen.state = event.xkey.state;
            seen.root = QPoint(event.xkey.x_root, event.xkey.y_root);
            seen.time = event.xkey.time;
            seen.keysym = keysym;
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            seen.detail = event.xbutton.button;
            seen.state = event.xbutton.state;
            seen.root = QPoint(event.xbutton.x_root, event.xbutton.y_root);
            seen.time = event.xbutton.time;
            break;
        case MotionNotify:
            // Motion has no key or button, so `detail` stays 0.
            seen.state = event.xmotion.state;
            seen.root = QPoint(event.xmotion.x_root, event.xmotion.y_root);
            seen.time = event.xmotion.time;
            break;
        default:
            continue;
        }
        events_.push_back(seen);
    }
}

bool TestWindow::waitForEvents(const std::function<bool(const std::vector<SeenEvent>&)>& done,
                               std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        // `done` sees everything since the last clear(), not just new events, so an earlier match
        // ends the wait at once.
        if (done(events_))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(2);
    }
}

const std::vector<SeenEvent>& TestWindow::events()
{
    // The round trip brings in events the server had already sent, so pump() finds them queued.
    // The returned reference is to the live list, which later calls extend or empty.
    XSync(display_, False);
    pump();
    return events_;
}

void TestWindow::clear()
{
    // Fetches events still on their way before emptying the list, so they do not turn up in the
    // next check.
    XSync(display_, False);
    pump();
    events_.clear();
}

QPoint TestWindow::pointer()
{
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

void TestWindow::warpPointer(const QPoint& root)
{
    // No source window is given, so the move is unconditional, and the target is in root-window
    // pixels.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, root.x(), root.y());
    XSync(display_, False);
}

bool TestWindow::capsLocked()
{
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    // Tests the locked modifiers rather than the pressed ones, so holding the key down is not
    // enough by itself.
    return state.locked_mods & LockMask;
}

unsigned TestWindow::keycodeNamed(const char* name)
{
    unsigned found = 0;
    XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (xkb && XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code) {
            const char* key = xkb->names->keys[code].name;
            // XKB key names fill up to four bytes and have no terminating zero when all four are
            // used, so the length is bounded.
            if (std::string_view(key, strnlen(key, XkbKeyNameLength)) == name)
                found = unsigned(code);
        }
    }
    if (xkb)
        XkbFreeKeyboard(xkb, 0, True);
    return found;
}

} // namespace kestrow::test

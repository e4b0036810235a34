#pragma once
#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

typedef struct _XDisplay Display;

namespace kestrow::test {

// An input event as a plain X client received it.
struct SeenEvent {
    int type = 0;             // KeyPress, ButtonPress, MotionNotify…
    unsigned detail = 0;      // key code or button
    unsigned state = 0;       // modifier and button mask before the event
    QPoint root;              // pointer position in root-window pixels
    unsigned long time = 0;   // server time in ms
    unsigned long keysym = 0; // key events: the symbol the client's keymap gives
};

// A plain Xlib window on a connection of its own, covering a part of the root window: it can
// draw colours and records the input events it receives.
class TestWindow {
public:
    explicit TestWindow(const QRect& rootRect, std::uint32_t background = 0x808080);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    bool ok() const { return window_ != 0; }
    Display* display() const { return display_; }

    // Fills a rectangle (window coordinates) with 0xRRGGBB and waits until the server drew it.
    void fill(const QRect& rect, std::uint32_t rgb);

    // Reads events until `done` holds for what was received, or the time-out passes.
    bool waitForEvents(const std::function<bool(const std::vector<SeenEvent>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads what arrived so far.
    const std::vector<SeenEvent>& events();
    void clear();

    QPoint pointer();
    void warpPointer(const QPoint& root);
    bool capsLocked();
    // The key code of the key with this XKB name (AC01), 0 when there is none.
    unsigned keycodeNamed(const char* name);

private:
    void pump();
    unsigned long serverKeysym(unsigned int keycode, unsigned int state) const;

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    QRect rect_;
    std::vector<SeenEvent> events_;
};

} // namespace kestrow::test

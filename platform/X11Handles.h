#pragma once
#include <memory>

// Xlib's headers define macros (None, Bool, Status…) that clash with Qt's: they are included
// only by source files, after every other header.
typedef struct _XDisplay Display;
struct _XkbDesc;

namespace kestrow::x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the X display named by $DISPLAY, or nothing. Each thread that talks to the X server uses
// a connection of its own. Protocol errors never end the process: they are caught by an
// ErrorTrap or logged.
DisplayPtr openDisplay();

struct XFreeDeleter {
    void operator()(void* data) const;
};
// Memory that Xlib hands out and XFree releases.
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct XkbDescCloser {
    void operator()(::_XkbDesc* desc) const;
};
// A keyboard description from XkbGetMap.
using XkbPtr = std::unique_ptr<::_XkbDesc, XkbDescCloser>;

// While alive, protocol errors caused on this thread by requests to `display` are recorded
// instead of logged. Traps nest.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to handle every request sent so far; true when none of those sent
    // since the trap was set failed.
    bool ok();

    struct State {
        Display* display = nullptr;
        int error = 0;
        State* outer = nullptr;
    };

private:
    State state_;
};

} // namespace kestrow::x11

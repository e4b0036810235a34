#pragma once
#include "X11Cursor.h"
#include "X11Displays.h"
#include "X11Handles.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow::x11 {

class ShmImage;

struct GrabError {
    int code = 0;
    QString text;
};

// Grabs one monitor through MIT-SHM on a connection of its own, and tells from XDamage, the
// pointer and the monitor list whether its picture may have changed. One thread uses it.
class ScreenGrabber {
public:
    enum ErrorCode { cannotConnect = 1, missingExtension, unsupportedPixels, noSharedMemory, displayGone };

    static std::variant<std::unique_ptr<ScreenGrabber>, GrabError> create(DisplayPtr display,
                                                                          const DisplayInfo& target);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    static GrabError error(ErrorCode code, const QString& detail = {});

    // The X connection's descriptor, readable when the server has sent something.
    int connectionFd() const;

    struct Changes {
        bool picture = false;     // something was drawn on the monitor, or the pointer moved on it
        bool displayGone = false; // the monitor is no longer listed
    };
    // Handles what the server reported, and looks at the pointer when it is drawn in.
    Changes update(bool withCursor);
    // Events already read from the connection wait in Xlib's queue: poll() would not wake for them.
    bool eventsQueued() const;

    // Picture rows [top, bottom).
    struct Rows {
        int top = 0;
        int bottom = 0;
    };
    struct Picture {
        const std::uint8_t* bgrx = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
        // The rows that may differ from the previous grab's picture, top to bottom.
        std::vector<Rows> changed;
    };
    // The monitor's current pixels (with the pointer when asked); valid until the next grab.
    // Only the rows damaged since the last grab are read from the server.
    std::optional<Picture> grab(bool withCursor);

private:
    ScreenGrabber() = default;
    bool watchRect(const QRect& rootRect);
    void checkMonitor(Changes& changes);
    bool cursorVisibleOn(const QPoint& position);
    void markRows(int top, int bottom); // in picture rows, clipped
    void markAll();

    DisplayPtr display_;
    std::uint32_t id_ = 0;
    QRect rect_;                          // the grabbed part of the root window
    std::unique_ptr<ShmImage> image_;
    // Per picture row: damaged since the last grab (the image still holds older pixels there).
    std::vector<std::uint8_t> staleRows_;
    unsigned long damage_ = 0; // the root window's Damage
    unsigned long parts_ = 0;  // XFixes region receiving what was damaged
    int damageEvent_ = 0;
    int fixesEvent_ = 0;
    int randrEvent_ = -1;
    std::chrono::steady_clock::time_point nextMonitorCheck_;

    std::optional<CursorImage> cursor_;
    unsigned long cursorSerial_ = 0;      // the shape the server reports now
    // The pointer as the last picture showed it.
    bool cursorDrawn_ = false;
    QPoint cursorDrawnAt_;
    unsigned long cursorDrawnSerial_ = 0;
};

} // namespace kestrow::x11

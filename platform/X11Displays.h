#pragma once
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace kestrow::x11 {

// One display as the host shares it: an XRandR monitor.
struct DisplayInfo {
    std::uint32_t id = 0;                   // the monitor's name atom
    QString name;
    bool isMain = false;                    // the primary monitor, else the first listed
    std::optional<std::uint32_t> mirrorOf;  // the display showing the same rectangle first
    QRect rootRect;                         // in root-window pixels
    QRect bounds;                           // global points: shifted so main's top-left is 0,0
};

// The active monitors in the server's order; nothing when the server did not answer the query.
// Without the RandR extension the whole root window is the one display.
std::optional<std::vector<DisplayInfo>> listDisplays(Display* display);

// The main display's top-left corner in root-window pixels (0,0 when there is none).
QPoint mainOrigin(const std::vector<DisplayInfo>& displays);

} // namespace kestrow::x11

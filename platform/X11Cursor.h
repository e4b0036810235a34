#pragma once
#include <QPoint>

#include <cstdint>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace kestrow::x11 {

// The pointer's current shape.
struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    unsigned long serial = 0;           // changes with the shape
    std::vector<std::uint32_t> argb;    // premultiplied ARGB, row by row
};

// The current pointer image (XFixes), or nothing without the extension or a pointer.
std::optional<CursorImage> readCursorImage(Display* display);

// The pointer position in root-window pixels, or nothing when it is on another screen.
std::optional<QPoint> pointerPosition(Display* display);

// Blends `cursor` over a picture of 32-bit BGRX pixels, its hot spot at (x, y) of the picture.
void drawCursor(const CursorImage& cursor, int x, int y, std::uint8_t* bgrx, int stride, int width,
                int height);

} // namespace kestrow::x11

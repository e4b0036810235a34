/*
 * Reads the pointer's image and position from the X server and paints such an image into a pixel
 * buffer. Reading copies the server's data into a CursorImage, so drawing needs no connection.
 */
#include "X11Cursor.h"

#include "X11Handles.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kestrow::x11 {

std::optional<CursorImage> readCursorImage(Display* display)
{
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase))
        return std::nullopt;
    // XPtr frees the Xlib block on every return, including the one for an empty image.
    XPtr<XFixesCursorImage> image(XFixesGetCursorImage(display));
    if (!image || image->width == 0 || image->height == 0)
        return std::nullopt;
    CursorImage cursor;
    cursor.width = image->width;
    cursor.height = image->height;
    cursor.hotX = image->xhot;
    cursor.hotY = image->yhot;
    cursor.serial = image->cursor_serial;
    // Xlib hands the 32-bit pixels out in longs.
    const std::size_t count = std::size_t(cursor.width) * std::size_t(cursor.height);
    cursor.argb.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    return cursor;
}

std::optional<QPoint> pointerPosition(Display* display)
{
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                       &winY, &mask))
        return std::nullopt;
    return QPoint(rootX, rootY);
}

void drawCursor(const CursorImage& cursor, int x, int y, std::uint8_t* bgrx, int stride, int width,
                int height)
{
    // The hot spot is what lands on (x, y), so the image's corner may fall outside the picture.
    const int left = x - cursor.hotX;
    const int top = y - cursor.hotY;
    // Clips in cursor coordinates. With x 2 and hotX 5, left is -3 and drawing starts at column 3,
    // which lands on picture column 0. A cursor wholly outside leaves an empty range.
    const int fromX = std::max(0, -left), toX = std::min(cursor.width, width - left);
    const int fromY = std::max(0, -top), toY = std::min(cursor.height, height - top);
    for (int row = fromY; row < toY; ++row) {
        std::uint8_t* out = bgrx + std::size_t(top + row) * std::size_t(stride) + std::size_t(left + fromX) * 4;
        const std::uint32_t* in = cursor.argb.data() + std::size_t(row) * std::size_t(cursor.width) + fromX;
        for (int col = fromX; col < toX; ++col, ++in, out += 4) {
            const std::uint32_t p = *in;
            const std::uint32_t alpha = p >> 24;
            if (alpha == 0)
                continue;
            const std::uint32_t keep = 255 - alpha;
            // Premultiplied source over opaque destination.
            for (int c = 0; c < 3; ++c) {
                // The low byte is blue in both formats, so c picks matching channels; the fourth
                // destination byte stays untouched. With alpha 128, source 64 over 200 gives 64 +
                // (200 * 127 + 127) / 255 = 164.
                const std::uint32_t source = (p >> (8 * c)) & 0xff;
                out[c] = std::uint8_t(std::min<std::uint32_t>(255, source + (out[c] * keep + 127) / 255));
            }
        }
    }
}

} // namespace kestrow::x11

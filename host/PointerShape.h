#pragma once
#include "platform/X11Handles.h"

#include <QByteArray>
#include <optional>

namespace kestrow {

namespace x11 {
struct CursorImage;
}

// The system pointer's shape as the viewer draws it: a PNG of twice the pointer's size in
// points (one X pixel is one point), with the hot spot in points.
struct PointerShape {
    QByteArray png;
    int w = 0;
    int h = 0;
    int hx = 0;
    int hy = 0;
};

// The PNG of a pointer image rendered at twice its size, keeping its transparency; nothing for
// an image outside 1 to 128 points per side.
std::optional<PointerShape> renderPointerShape(const x11::CursorImage& image);

// Reads the current pointer shape on an X connection of its own (main thread).
class PointerShapeReader {
public:
    PointerShapeReader();
    std::optional<PointerShape> read();

    static constexpr int maxSide = 128;

private:
    x11::DisplayPtr display_;
};

} // namespace kestrow

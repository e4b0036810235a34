/*
 * Reads the current X pointer image and renders it as a PNG at twice its size. read() gives
 * nothing without a display connection, without an image, or when rendering fails.
 */
#include "PointerShape.h"

#include "platform/X11Cursor.h"

#include <QBuffer>
#include <QImage>

namespace kestrow {

std::optional<PointerShape> renderPointerShape(const x11::CursorImage& image)
{
    const int w = image.width, h = image.height;
    // The pixel count must match too, because the QImage below reads w * h pixels straight from
    // image.argb without copying them.
    if (w < 1 || h < 1 || w > PointerShapeReader::maxSide || h > PointerShapeReader::maxSide
        || image.argb.size() != std::size_t(w) * std::size_t(h))
        return std::nullopt;
    // XFixes hands out premultiplied ARGB, which is exactly this format's layout in memory.
    const QImage source(reinterpret_cast<const uchar*>(image.argb.data()), w, h, w * 4,
                        QImage::Format_ARGB32_Premultiplied);
    // Only the PNG is doubled: a 24 × 24 pointer gives 48 × 48 pixels, while w, h and the hot spot
    // keep their original values.
    const QImage doubled = source.scaled(2 * w, 2 * h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_RGBA8888);
    PointerShape shape{{}, w, h, image.hotX, image.hotY};
    QBuffer out(&shape.png);
    out.open(QIODevice::WriteOnly);
    if (!doubled.save(&out, "PNG"))
        return std::nullopt;
    return shape;
}

PointerShapeReader::PointerShapeReader() : display_(x11::openDisplay()) {}

std::optional<PointerShape> PointerShapeReader::read()
{
    if (!display_)
        return std::nullopt;
    const auto image = x11::readCursorImage(display_.get());
    return image ? renderPointerShape(*image) : std::nullopt;
}

} // namespace kestrow

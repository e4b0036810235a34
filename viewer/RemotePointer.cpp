/*
 * Turns a JSON pointer message into a checked image with its size and hot spot, and that into a Qt
 * cursor. remotePointer() tests types and limits before it decodes, and passes images from
 * messages without "v" through oldHostPointer().
 */
#include "RemotePointer.h"

#include "core/Utf8.h"

#include <QPixmap>
#include <algorithm>

namespace kestrow {

QCursor RemotePointer::cursor() const
{
    // 64 pixels for 32 points give a ratio of 2, so Qt shows the image 32 points wide.
    QPixmap pixmap = QPixmap::fromImage(image);
    // The image has its own pixel size; the device pixel ratio makes it the point size.
    if (size.width() > 0)
        pixmap.setDevicePixelRatio(image.width() / size.width());
    return QCursor(pixmap, int(hotSpot.x()), int(hotSpot.y()));
}

std::optional<RemotePointer> remotePointer(const QJsonObject& message)
{
    const QJsonValue png = message.value(QStringLiteral("png"));
    const QJsonValue w = message.value(QStringLiteral("w"));
    const QJsonValue h = message.value(QStringLiteral("h"));
    if (!png.isString() || png.toString().size() > 799'999 || !w.isDouble() || !h.isDouble())
        return std::nullopt;
    const double width = w.toDouble(), height = h.toDouble();
    // Sides of at least 1 also keep zero out of the division in cursor().
    if (!(width >= 1 && width <= 256 && height >= 1 && height <= 256))
        return std::nullopt;
    const auto bytes = decodeBase64(png.toString());
    if (!bytes)
        return std::nullopt;
    QImage bitmap = QImage::fromData(*bytes);
    if (bitmap.isNull())
        return std::nullopt;
    // A bitmap that does not have the old layout is kept whole.
    if (!message.contains(QStringLiteral("v")))
        bitmap = oldHostPointer(bitmap).value_or(bitmap);
    auto number = [&](const char* key) {
        const QJsonValue v = message.value(QLatin1String(key));
        return v.isDouble() ? v.toDouble() : 0.0;
    };
    // A missing hot spot becomes 0; an "hx" of 40 on a width of 32 becomes 32.
    return RemotePointer{bitmap, QSizeF(width, height),
                         QPointF(std::clamp(number("hx"), 0.0, width), std::clamp(number("hy"), 0.0, height))};
}

std::optional<QImage> oldHostPointer(const QImage& bitmap)
{
    const int a = bitmap.width(), b = bitmap.height();
    if (a % 2 || b % 2 || a < 4 || b < 4)
        return std::nullopt;
    const QImage argb = bitmap.convertToFormat(QImage::Format_ARGB32);
    bool any = false;
    for (int y = 0; y < b; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < a; ++x) {
            if (qAlpha(row[x]) <= 25) // alpha 0.1 of 255
                continue;
            // On a 64 × 64 canvas, visible pixels must have x 0–31 and y 32–63.
            if (x >= a / 2 || y < b / 2)
                return std::nullopt;
            any = true;
        }
    }
    // A fully transparent canvas gives no sign of the old layout.
    if (!any)
        return std::nullopt;
    return bitmap.copy(0, b / 2, a / 2, b / 2);
}

} // namespace kestrow

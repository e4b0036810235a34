#pragma once
#include <QCursor>
#include <QImage>
#include <QJsonObject>
#include <optional>

namespace kestrow {

// The host's pointer shape from a "cur" message: the image at its point size and the hot spot.
// Nothing for a message outside the limits (image not decodable, sides outside 1–256 points).
struct RemotePointer {
    QImage image; // twice the point size in pixels
    QSizeF size;  // points
    QPointF hotSpot;

    QCursor cursor() const;
};
std::optional<RemotePointer> remotePointer(const QJsonObject& message);

// Older hosts draw the pointer into the lower-left quarter of a canvas twice its size: that
// quarter, when every visible pixel lies in it; otherwise nothing.
std::optional<QImage> oldHostPointer(const QImage& bitmap);

} // namespace kestrow

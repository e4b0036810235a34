#pragma once
#include <QPoint>

#include <optional>

namespace kestrow::platform {

// Where the compositor's primary display sits in its layout, where the desktop tells: GNOME's
// display configuration on the session bus. wlroots compositors have no primary display, and
// nothing is known there. Synchronous: one round trip on the session bus.
std::optional<QPoint> primaryDisplayPosition();

} // namespace kestrow::platform

#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kestrow {

// The program's own pictograms, drawn rather than taken from an icon theme, so they look the
// same on every desktop (and exist on one without a theme).
enum class Symbol {
    display,         // one monitor
    displayPair,     // two monitors: someone is connected
    displayWarning,  // a monitor with a warning triangle: offline
    desktopComputer, // a computer in the Computers list
    checkmarkCircle, // a permission that is on
    warningTriangle, // a permission that is off
};

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour);

// The status item's icon, in the colour that reads on the panel: light strokes on a dark panel,
// dark ones on a light panel.
QIcon trayIcon(Symbol symbol, bool darkPanel);
// Whether the desktop's panels are dark, judged from the application palette.
bool desktopPanelIsDark();

} // namespace kestrow

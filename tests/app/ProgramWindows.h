#pragma once
// The real program's windows on the test X server, seen and driven from outside.
#include <QtGlobal>

namespace kestrow::test {

// Whether `pid` shows a viewable top-level window titled "Kestrow".
bool kestrowWindowViewable(qint64 pid);
// Whether `pid` has an icon docked in a system tray: a viewable window of its own that the tray
// has taken in (its parent is not the root window).
bool trayIconViewable(qint64 pid);
// Asks that window to close, as a window manager's close button does; false if there is none.
bool closeKestrowWindow(qint64 pid);

} // namespace kestrow::test

#pragma once
#include <QCoreApplication>

namespace kestrow {

// Ends the event loop; aboutToQuit follows, where a hosted session ends with its reason.
// QCoreApplication::quit() would first ask every window to close, and the main window only
// hides, so the program would go on running.
inline void quitProgram() { QCoreApplication::exit(0); }

} // namespace kestrow

#pragma once
#include <QString>
#include <QtGlobal>

// Keeping the display awake during a session. Where the desktop offers the freedesktop screen
// saver service on the session bus it is asked (Inhibit, SimulateUserActivity); otherwise the X
// server's own screen saver is suspended and reset. Neither being there is not an error.
namespace kestrow::platform {

// A handle for releaseDisplayAwake, or 0 when nothing could be held.
quint32 holdDisplayAwake(const QString& why);
void releaseDisplayAwake(quint32 handle);
// As if the local user had just touched the computer: the display wakes up.
void declareUserActivity(const QString& why);

} // namespace kestrow::platform

#pragma once
#include <QString>
#include <QtGlobal>

// Keep-awake assertions. The system one is a logind "idle" inhibitor on the system bus: it keeps
// the computer from suspending when nobody uses it, and lets the display sleep. Where no bus or
// no logind answers, nothing is held and the caller goes on without.
namespace kestrow::platform {

// A handle for releaseAwake, or 0 when nothing could be held.
quint32 holdSystemAwake(const QString& why);
void releaseAwake(quint32 handle);

} // namespace kestrow::platform

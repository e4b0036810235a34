#pragma once
#include <QString>
#include <optional>

// Starting the program when the user logs in, through an XDG autostart entry whose command marks
// the start as a login start.
namespace kestrow::platform::loginItem {

// $XDG_CONFIG_HOME/autostart/com.marlix.kestrow.desktop
QString entryPath();
// The entry exists and the desktop would run it (not hidden, not switched off).
bool enabled();
// Writes or removes the entry for `executable`; the reason it failed, or nothing.
std::optional<QString> setEnabled(bool on, const QString& executable);
// Whether this process was started by the entry. The mark is then cleared from the environment,
// so programs started from here do not take themselves for login starts.
bool takeStartedAtLogin();

inline constexpr const char* markerVariable = "KESTROW_LOGIN_ITEM";

} // namespace kestrow::platform::loginItem

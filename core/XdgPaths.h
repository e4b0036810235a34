#pragma once
#include <QString>

// The per-user base folders of the XDG conventions, read from the environment on every call so
// that a test (or a profile) can point them elsewhere.
namespace kestrow::xdg {

QString configHome(); // $XDG_CONFIG_HOME or ~/.config: preference stores
QString dataHome();   // $XDG_DATA_HOME or ~/.local/share: application support, secret files
QString stateHome();  // $XDG_STATE_HOME or ~/.local/state: log files

} // namespace kestrow::xdg

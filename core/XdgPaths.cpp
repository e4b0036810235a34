/*
 * Resolves base folders from an environment variable, or from a fixed folder under the home
 * directory when it is unset, empty or relative. Accepted values are normalised, so "/data/"
 * becomes "/data" and callers can append "/name".
 */
#include "XdgPaths.h"

#include <QDir>

namespace kestrow::xdg {
namespace {

QString fromEnv(const char* name, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(name);
    // The XDG rules ignore relative values.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

} // namespace

QString configHome() { return fromEnv("XDG_CONFIG_HOME", ".config"); }
QString dataHome() { return fromEnv("XDG_DATA_HOME", ".local/share"); }
QString stateHome() { return fromEnv("XDG_STATE_HOME", ".local/state"); }

} // namespace kestrow::xdg

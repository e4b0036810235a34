/*
 * Redirects the process's environment into a temporary folder before creating the Qt application,
 * then gives targets helpers for cutting input and draining posted events.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>

namespace kestrow::fuzz {

void start()
{
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrow-fuzz.XXXXXX"));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = home.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setenv(name, folder.toLocal8Bit().constData(), 1);
    }
    setenv("KESTROW_PROFILE", "fuzz", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "kestrow-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

void settle()
{
    QCoreApplication::sendPostedEvents();
    // The plain call above skips deferred deletes when no event loop runs, so they are requested
    // by type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<QByteArray> lines(const std::uint8_t* data, std::size_t size)
{
    // Empty input still yields one empty line.
    return bytes(data, size).split('\n');
}

QJsonObject object(const QByteArray& json)
{
    // Malformed JSON and a top-level array both give an empty object.
    return QJsonDocument::fromJson(json).object();
}

} // namespace kestrow::fuzz

/*
 * Turns a role and an optional profile into the name under which an instance keeps its settings
 * and secrets. `defaults` and `secrets` both start from `suiteName`, so instances with different
 * names stay apart.
 */
#include "KestrowEnv.h"

#include "XdgPaths.h"

#include <QDir>

namespace kestrow {
namespace {

std::unique_ptr<QSettings> openIni(const QString& name)
{
    const QString dir = xdg::configHome();
    QDir().mkpath(dir);
    return std::make_unique<QSettings>(dir + QLatin1Char('/') + name + QStringLiteral(".conf"),
                                       QSettings::IniFormat);
}

} // namespace

KestrowEnv::KestrowEnv(QString roleWord)
    : role(std::move(roleWord))
{
    // Unset and empty both arrive as an empty string, leaving `profile` absent.
    const QString value = qEnvironmentVariable("KESTROW_PROFILE");
    if (!value.isEmpty())
        profile = value;
}

QString KestrowEnv::suiteName() const
{
    // Role "host" with profile "test" gives the application id followed by ".host.test".
    QString name = QLatin1String(applicationId) + QLatin1Char('.') + role;
    if (profile)
        name += QLatin1Char('.') + *profile;
    return name;
}

std::unique_ptr<QSettings> KestrowEnv::defaults() const { return preferenceSuite(suiteName()); }

SecretStore KestrowEnv::secrets() const { return SecretStore{suiteName(), profile.has_value()}; }

std::unique_ptr<QSettings> standardDefaults() { return openIni(QLatin1String(applicationId)); }

std::unique_ptr<QSettings> preferenceSuite(const QString& suiteName)
{
    // A suite name that could leave the configuration folder is not a suite.
    if (suiteName == QLatin1String(applicationId) || suiteName.contains(QLatin1Char('/'))
        || suiteName.startsWith(QLatin1Char('.')))
        return standardDefaults();
    auto suite = openIni(suiteName);
    // QSettings reports an inaccessible or malformed file through its status, not by an exception.
    if (suite->status() != QSettings::NoError)
        return standardDefaults();
    return suite;
}

} // namespace kestrow

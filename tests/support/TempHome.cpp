/*
 * Redirects environment variables for the lifetime of an object and puts the earlier values back
 * in its destructor. Both guards read the old value with current() before they change anything and
 * undo the change with restore(), which treats "unset" as a value of its own.
 */
#include "TempHome.h"

#include <QDir>

namespace kestrow::test {
namespace {

// An unset variable gives nullopt and an empty one gives an empty array, so each comes back as it
// was.
std::optional<QByteArray> current(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

void restore(const QByteArray& name, const std::optional<QByteArray>& value)
{
    if (value)
        qputenv(name.constData(), *value);
    else
        qunsetenv(name.constData());
}

} // namespace

TempHome::TempHome()
{
    const QByteArray root = QFile::encodeName(dir_.path());
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", ""}, {"XDG_CONFIG_HOME", "/config"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"},
        {"XDG_CACHE_HOME", "/cache"}, {"XDG_RUNTIME_DIR", "/runtime"},
    };
    for (const auto& [name, sub] : vars) {
        saved_[name] = current(name);
        qputenv(name, root + sub);
        QDir().mkpath(QString::fromUtf8(root + sub));
    }
    // The XDG rules want the runtime folder open to its owner alone (mode 0700).
    QFile::setPermissions(QString::fromUtf8(root + "/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                     | QFileDevice::ExeOwner);
}

TempHome::~TempHome()
{
    for (const auto& [name, value] : saved_)
        restore(name, value);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<QByteArray> value)
    : name_(name)
    , old_(current(name))
{
    // Also serves to set the new value: nullopt unsets the variable.
    restore(name_, value);
}

ScopedEnv::~ScopedEnv() { restore(name_, old_); }

bool servicesExpected() { return qEnvironmentVariableIsSet("KESTROW_TEST_SERVICES"); }

} // namespace kestrow::test

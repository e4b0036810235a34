#pragma once
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>

namespace kestrow::test {

// Points HOME and the XDG folders at a fresh temporary folder for one test and restores the
// environment afterwards, so tests never touch a real user's settings, secrets or logs.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }
    QString configHome() const { return path() + QStringLiteral("/config"); }
    QString dataHome() const { return path() + QStringLiteral("/data"); }
    QString stateHome() const { return path() + QStringLiteral("/state"); }

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

// Sets or unsets one environment variable for the lifetime of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<QByteArray> value);
    ~ScopedEnv();

private:
    QByteArray name_;
    std::optional<QByteArray> old_;
};

// True when scripts/with-services.sh started the desktop services; such runs must not skip.
bool servicesExpected();

} // namespace kestrow::test

#pragma once
#include <QByteArray>
#include <QString>

namespace kestrow {

// AppCore takes its profile from KESTROW_PROFILE when it is made: runs `work` with that set to
// `profile`, then puts the old value back.
template <typename Work> void inProfile(const QString& profile, Work work)
{
    const QByteArray saved = qgetenv("KESTROW_PROFILE");
    qputenv("KESTROW_PROFILE", profile.toUtf8());
    work();
    if (saved.isNull())
        qunsetenv("KESTROW_PROFILE");
    else
        qputenv("KESTROW_PROFILE", saved);
}

} // namespace kestrow

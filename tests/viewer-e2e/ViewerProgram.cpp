/*
 * Prepares a viewer profile from inside the test process, then runs the real program on it.
 * Settings and secrets are written through a short-lived AppCore within inProfile(), and start()
 * passes the same profile name to the child in its environment.
 */
#include "ViewerProgram.h"

#include "ViewerDesktop.h"
#include "account/AppCore.h"
#include "account/InProfile.h"
#include "core/KestrowCrypto.h"

namespace kestrow::test {

ViewerProgram::ViewerProgram(const QString& profile, const QUrl& server, const QString& accessKey)
    : profile_(profile)
{
    inProfile(profile, [&] {
        AppCore core;
        // Copied out because the core lives only as long as this block.
        id_ = core.identity().id();
        pub_ = core.identity().pub();
        const auto prefs = core.env().defaults();
        prefs->setValue(QStringLiteral("serverURL"), server.toString());
        prefs->setValue(QStringLiteral("deviceName"), QStringLiteral("Field Laptop"));
        prefs->sync();
        core.env().secrets().setString(QStringLiteral("accessKey"), accessKey);
    });
}

ViewerProgram::~ViewerProgram()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(10'000))
            process_.kill();
        process_.waitForFinished(5000);
    }
}

void ViewerProgram::rememberHostKey(const QString& hostId, const QByteArray& salt, const QString& password)
{
    inProfile(profile_, [&] {
        AppCore core;
        // The salt is stored in front of the derived key, so one value holds both; the password
        // itself is not stored.
        core.env().secrets().set(QStringLiteral("pw-") + hostId, salt + crypto::passwordKey(password, salt));
    });
}

bool ViewerProgram::start(const ViewerDesktop& desktop)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROW_PROFILE"), profile_);
    // Display and sound both lead to the test desktop, which has to be ok() by now.
    environment.insert(QStringLiteral("DISPLAY"), desktop.displayName());
    environment.insert(QStringLiteral("PULSE_SERVER"), desktop.pulseServer());
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral(KESTROW_PROGRAM), {});
    // True means that the process runs, not that its window is up.
    return process_.waitForStarted(10'000);
}

QString ViewerProgram::log()
{
    // Reading drains the pipe, so the text is accumulated; otherwise a later logged() would miss
    // earlier lines.
    log_ += QString::fromUtf8(process_.readAllStandardError());
    return log_;
}

QByteArray unattendedSaltOf(const QString& hostProfile)
{
    QByteArray salt;
    inProfile(hostProfile, [&] {
        AppCore core;
        salt = core.env().secrets().get(QStringLiteral("unattendedSalt")).value_or(QByteArray());
    });
    return salt;
}

} // namespace kestrow::test

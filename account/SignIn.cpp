// Joining and leaving an account: sign-in (enrolment), sign-out, and setup files.
#include "AccountApi.h"
#include "AppCore.h"
#include "SetupFile.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/ProtocolLabels.h"

#include <QFile>
#include <QPointer>

namespace kestrow {
namespace {

QByteArray label(std::string_view text) { return QByteArray(text.data(), qsizetype(text.size())); }

// The cast drops any fraction: 1234.9 becomes 1234.
qint64 wholeSecondsNow() { return static_cast<qint64>(Clock::current().wallSeconds()); }

} // namespace

// Sends the credentials with a signature by this device's key and returns at once; finishSignIn()
// handles the outcome. Missing input or an invalid address ends here with an error and no request.
void AppCore::signIn(const QString& email, const QString& password, const QString& newPassword)
{
    const QString normalised = email.trimmed().toLower();
    if (normalised.isEmpty() || password.isEmpty()) {
        setLastError(QStringLiteral("Enter your email and password."));
        return;
    }
    if (!SignalingClient::validate(serverURL_)) {
        setLastError(QStringLiteral("The server address must start with wss://"));
        return;
    }
    const qint64 ts = wholeSecondsNow();
    // The signature covers the label, the normalised email, "|" and the time. The body must carry
    // the same email and `ts`, or the signed bytes cannot be rebuilt from it.
    const QByteArray signedBytes = label(labels::enroll) + normalised.toUtf8() + '|' + QByteArray::number(ts);
    QJsonObject body{
        {QStringLiteral("email"), normalised},
        {QStringLiteral("password"), password},
        {QStringLiteral("name"), deviceName_},
        {QStringLiteral("ts"), ts},
        {QStringLiteral("pub"), QString::fromLatin1(identity_.pub().toBase64())},
        {QStringLiteral("sig"), QString::fromLatin1(identity_.sign(signedBytes).toBase64())},
    };
    // Sent only after an earlier reply asked for it; the flag stays set until a sign-in succeeds.
    if (needsNewPassword_)
        body.insert(QStringLiteral("newPassword"), newPassword);

    signingIn_ = true;
    lastError_.clear();
    Q_EMIT changed();
    QPointer<AppCore> self(this);
    accountapi::post(this, accountapi::address(serverURL_, QStringLiteral("enroll")), body,
                     [self, normalised](int status, const QJsonObject& reply) {
                         if (self)
                             self->finishSignIn(normalised, status, reply);
                     });
}

// Any status but 200 is a failure, and status 0 means that no response arrived. The signed-in
// fields stay untouched on failure.
void AppCore::finishSignIn(const QString& sentEmail, int status, const QJsonObject& reply)
{
    signingIn_ = false;
    if (status == 200) {
        needsNewPassword_ = false;
        const QJsonValue email = reply.value(QLatin1String("email"));
        const QJsonValue account = reply.value(QLatin1String("account"));
        // The server's spelling of the email wins; the one sent is the fallback.
        signedInEmail_ = email.isString() ? email.toString() : sentEmail;
        accountName_ = account.isString() ? account.toString() : QString();
        {
            const auto prefs = defaults();
            prefs->setValue(QStringLiteral("signedInEmail"), signedInEmail_);
            prefs->setValue(QStringLiteral("accountName"), accountName_);
        }
        // Sign-in takes the place of the access key, so connect() stores the emptied key over the
        // old one. signedInEmail_ must be set by now, or connect() would stop at "Sign in to
        // connect."
        accessKey_.clear();
        klog("app: signed in");
        Q_EMIT changed();
        connect();
        return;
    }
    const QString code = reply.value(QLatin1String("code")).toString();
    if (code == QLatin1String("must-change") || code == QLatin1String("weak-password"))
        needsNewPassword_ = true;
    // The server's own text comes first, whatever the status; the fixed messages serve replies
    // without one.
    const QJsonValue error = reply.value(QLatin1String("error"));
    if (error.isString())
        lastError_ = error.toString();
    else if (status != 0)
        lastError_ = QStringLiteral("Could not sign in.");
    else
        lastError_ = QStringLiteral("Could not reach the server. Check the internet connection.");
    Q_EMIT changed();
}

// Signs out locally without waiting for the server. The request has no completion, so its failure
// goes unnoticed and changes nothing here. The access key is not touched.
void AppCore::signOut()
{
    const qint64 ts = wholeSecondsNow();
    const QByteArray signedBytes = label(labels::unenroll) + QByteArray::number(ts);
    const QJsonObject body{
        {QStringLiteral("pub"), QString::fromLatin1(identity_.pub().toBase64())},
        {QStringLiteral("ts"), ts},
        {QStringLiteral("sig"), QString::fromLatin1(identity_.sign(signedBytes).toBase64())},
    };
    if (const auto url = accountapi::address(serverURL_, QStringLiteral("unenroll")))
        accountapi::post(this, url, body, nullptr);
    signaling_->stop();
    forgetSignIn();
    setLastError(QString());
    klog("app: signed out");
}

// Returns true once the file is accepted, which says nothing about the connection: connect()
// reports its own problems through lastError_. A rejected file leaves the settings as they were.
bool AppCore::importSetup(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        klog(QStringLiteral("app: the setup file %1 could not be read: %2").arg(path, file.errorString()));
        setLastError(QStringLiteral("The setup file “%1” could not be read: %2.").arg(path, file.errorString()));
        return false;
    }
    const auto setup = SetupFile::read(file);
    if (!setup) {
        klog(QStringLiteral("app: %1 is not a Kestrow setup file").arg(path));
        setLastError(QStringLiteral("That is not a Kestrow setup file."));
        return false;
    }
    // Both fields are set directly, so observers get one change and never see the new address with
    // the old key.
    serverURL_ = setup->server;
    accessKey_ = setup->accessKey;
    Q_EMIT changed();
    connect();
    // Reached only for an accepted file; a rejected one stays where it is.
    QFile::moveToTrash(path);
    klog("app: setup file loaded");
    return true;
}

} // namespace kestrow

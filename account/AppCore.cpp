/*
 * Loads settings and secrets, drives the signaling client from them and passes its states and
 * messages on to subscribers. Preferences hold the address, names and sign-in, while the secret
 * store holds the identity and access key. connect() is the one place here that starts the client,
 * and it refuses while the secrets are unread; a timer then repeats the read and connects once it
 * succeeds. States from the client come back through mirrorState(), which updates the fields
 * before it announces them.
 */
#include "AppCore.h"

#include "core/Log.h"
#include "core/TlsTrust.h"
#include "core/Utf8.h"
#include "SetupFile.h"

#include <QFile>
#include <QPointer>
#include <QSysInfo>

#ifndef KESTROW_DEFAULT_SERVER_URL
#define KESTROW_DEFAULT_SERVER_URL "wss://kestrow.marlix.com/ws"
#endif

namespace kestrow {
namespace {

const QString kServerURL = QStringLiteral("serverURL");
const QString kDeviceName = QStringLiteral("deviceName");
// finishSignIn() writes this preference and the account name with literals of its own, so the
// spellings must stay equal to these.
const QString kSignedInEmail = QStringLiteral("signedInEmail");
const QString kAccountName = QStringLiteral("accountName");
// Unlike the four names above, this one is an entry in the secret store, not in the preferences.
const QString kAccessKey = QStringLiteral("accessKey");

using Kind = SignalingClient::State::Kind;

const QString addressMessage = QStringLiteral("The server address must start with wss://");

QString defaultDeviceName()
{
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("Computer") : host;
}

} // namespace

QString AppCore::defaultServerURL() { return QStringLiteral(KESTROW_DEFAULT_SERVER_URL); }

AppCore::AppCore(QObject* parent)
    : QObject(parent)
    , env_(QStringLiteral("app"))
    , identity_(DeviceIdentity::generate()) // stands in, unused, until the stored one is read
    , state_(SignalingClient::State::offline())
{
    trustEnvironmentCertificates(); // before the first signaling or account connection
    const auto prefs = defaults();
    serverURL_ = prefs->value(kServerURL, defaultServerURL()).toString();
    deviceName_ = prefs->value(kDeviceName, defaultDeviceName()).toString();
    signedInEmail_ = prefs->value(kSignedInEmail).toString();
    accountName_ = prefs->value(kAccountName).toString();
    loadSecrets();

    // The client is made even when loadSecrets() failed and identity_ is still the generated one.
    // connect() starts nothing in that case, and retrySecrets() replaces the identity before it
    // connects.
    signaling_ = std::make_unique<SignalingClient>(identity_, QString());
    QPointer<AppCore> self(this);
    signaling_->onState = [self](const SignalingClient::State& s) {
        if (self)
            self->mirrorState(s);
    };
    signaling_->onMessage = [self](const QString& from, const QByteArray& pub, const QJsonObject& body) {
        if (!self)
            return;
        // Copy: a handler may subscribe further handlers while we iterate.
        const auto handlers = self->onMessage_;
        for (const auto& handler : handlers)
            handler(from, pub, body);
    };
}

AppCore::~AppCore() = default;

// Both secrets must be readable before either member changes, so a half-successful read leaves the
// old pair in place. A key that is merely absent counts as success and becomes an empty string, as
// do bytes that are not valid UTF-8.
bool AppCore::loadSecrets()
{
    const SecretStore secrets = env_.secrets();
    auto identity = DeviceIdentity::load(secrets);
    const SecretLookup key = identity ? secrets.lookup(kAccessKey) : SecretLookup{SecretLookup::Status::unavailable, {}};
    if (!identity || key.status == SecretLookup::Status::unavailable) {
        // Logged only on the change from available to unavailable, so the retries every 60 s do
        // not repeat the line.
        if (keyringAvailable_)
            klog(QStringLiteral("app: the keyring is not available; not connecting, trying again every %1 s")
                     .arg(keyringRetryInterval.count()));
        keyringAvailable_ = false;
        keyringRetry_.start(keyringRetryInterval, [this] { retrySecrets(); });
        return false;
    }
    identity_ = *identity;
    accessKey_ = key.status == SecretLookup::Status::found ? decodeUtf8(key.bytes).value_or(QString()) : QString();
    keyringAvailable_ = true;
    return true;
}

void AppCore::retrySecrets()
{
    if (!loadSecrets())
        return;
    klog(QStringLiteral("app: the keyring is available again"));
    // The client was built with an earlier identity, so it needs the stored one before connect()
    // can start it.
    signaling_->setIdentity(identity_);
    Q_EMIT changed();
    if (configured())
        connect();
}

void AppCore::setServerURL(const QString& value)
{
    if (serverURL_ == value)
        return;
    serverURL_ = value;
    Q_EMIT changed();
}

void AppCore::setAccessKey(const QString& value)
{
    if (accessKey_ == value)
        return;
    accessKey_ = value;
    Q_EMIT changed();
}

void AppCore::setDeviceName(const QString& value)
{
    if (deviceName_ == value)
        return;
    deviceName_ = value;
    Q_EMIT changed();
}

void AppCore::setLastError(const QString& text)
{
    if (lastError_ == text)
        return;
    lastError_ = text;
    Q_EMIT changed();
}

// Uses the limit that setup files use: 15 characters are too few, 16 are enough.
bool AppCore::hasUsableKey() const { return accessKey_.size() >= SetupFile::minimumKeyLength; }

// Looks at the settings alone. An unavailable keyring does not make this false; connect() checks
// for that itself.
bool AppCore::configured() const
{
    return SignalingClient::validate(serverURL_).has_value() && (!signedInEmail_.isEmpty() || hasUsableKey());
}

void AppCore::connect()
{
    {
        // The inner scope destroys the settings object, which flushes its writes, before anything
        // below runs. Address and name are therefore saved even when connecting is then refused.
        const auto prefs = defaults();
        prefs->setValue(kServerURL, serverURL_);
        prefs->setValue(kDeviceName, deviceName_);
    }
    // Stopped before the checks, so each early return below leaves the client stopped instead of
    // running on the old settings.
    signaling_->stop();
    if (!keyringAvailable_) {
        // Storing now could replace the real key, and an identity that is not kept would make
        // this computer a new device.
        setLastError(QStringLiteral("The keyring is not available. Unlock it, and Kestrow connects."));
        return;
    }
    env_.secrets().setString(kAccessKey, accessKey_);

    const auto url = SignalingClient::validate(serverURL_);
    if (!url) {
        setLastError(addressMessage);
        return;
    }
    // The same condition as in configured(), split up here so that each cause gets its own
    // message. A signed-in computer starts with whatever key is set, even an empty one.
    if (!signedInEmail_.isEmpty() || hasUsableKey()) {
        setLastError(QString());
        signaling_->setName(deviceName_);
        signaling_->start(*url, accessKey_);
    } else {
        setLastError(QStringLiteral("Sign in to connect."));
    }
}

void AppCore::mirrorState(const SignalingClient::State& s)
{
    state_ = s;
    // The server's account name replaces the stored one only while signed in; a connection made
    // with just an access key leaves it alone.
    if (s.kind() == Kind::online && !signedInEmail_.isEmpty()) {
        const QString account = signaling_->account();
        if (!account.isEmpty() && account != accountName_) {
            accountName_ = account;
            defaults()->setValue(kAccountName, accountName_);
        }
    }
    // Only this code ends the sign-in. Other refusals, such as "account-suspended", keep the email
    // and account stored.
    if (s.kind() == Kind::refused && s.code() == QLatin1String("not-signed-in") && !signedInEmail_.isEmpty()) {
        klog("app: this computer is no longer signed in");
        forgetSignIn();
        // Assigned directly because the emit below announces it together with the new state.
        lastError_ = QStringLiteral("This computer was signed out by an administrator. Sign in again.");
    }
    Q_EMIT changed();
    // Iterates over a copy, since a handler may subscribe another one, and growing the vector
    // would invalidate the iterators.
    const auto handlers = onState_;
    for (const auto& handler : handlers)
        handler(s);
}

void AppCore::forgetSignIn()
{
    signedInEmail_.clear();
    accountName_.clear();
    const auto prefs = defaults();
    prefs->remove(kSignedInEmail);
    prefs->remove(kAccountName);
    Q_EMIT changed();
}

// The keyring comes first, because without it nothing is connected whatever the state says. Only a
// refused state leaves the switch, and its code then picks the text, with a general one for
// unknown codes.
QString statusText(const AppCore& core)
{
    if (!core.keyringAvailable())
        return QStringLiteral("The keyring is not available, retrying…");
    const auto& s = core.state();
    switch (s.kind()) {
    case Kind::offline:
        return core.configured() ? QStringLiteral("Offline, retrying…") : QStringLiteral("Sign in to get started");
    case Kind::connecting:
        return QStringLiteral("Connecting…");
    case Kind::online: {
        const QString account = core.accountName();
        // A signed-in account called "Home" shows "Connected · Home"; an empty name, or "marlix"
        // itself, falls through to the general text.
        if (!core.signedInEmail().isEmpty() && !account.isEmpty() && account != QLatin1String("marlix"))
            return QStringLiteral("Connected · ") + account;
        return QStringLiteral("Connected to marlix");
    }
    case Kind::refused:
        break;
    }
    const QString& code = s.code();
    if (code == QLatin1String("bad-access-key"))
        return QStringLiteral("Access key was not accepted");
    if (code == QLatin1String("not-signed-in"))
        return QStringLiteral("Sign in to get started");
    if (code == QLatin1String("account-suspended"))
        return QStringLiteral("Account paused. Contact marlix.");
    return QStringLiteral("Server refused the connection");
}

} // namespace kestrow

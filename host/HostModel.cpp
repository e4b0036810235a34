/*
 * Keeps the host's settings, paired devices and permissions, and owns the one running session. The
 * constructor loads the stored values, then subscribes to messages and signaling state and starts
 * the permission poll; the setters update both the fields and their stored copies. accept()
 * installs a session and endSession() removes it, whether control is switched off, the viewer is
 * unpaired or a new session takes over. Views follow changed(), while onChange reports session,
 * control and signaling changes.
 */
#include "HostModel.h"

#include "HostStoreKeys.h"
#include "ScreenCastTokens.h"
#include "account/AppCore.h"
#include "core/KestrowCrypto.h"
#include "core/Log.h"
#include "platform/KeepAwake.h"
#include "platform/LoginItem.h"
#include "platform/Permissions.h"

#include <QCoreApplication>
#include <QPointer>

namespace kestrow {

using namespace hoststore;

HostModel::HostModel(AppCore& core, QObject* parent)
    : QObject(parent)
    , core_(core)
{
    {
        const auto prefs = core_.env().defaults();
        allowControl_ = prefs->value(kAllowControl, false).toBool();
        // Taken as stored: a missing key only withholds the unattended offer later.
        unattended_ = prefs->value(kUnattended, false).toBool();
    }
    const SecretStore secrets = core_.env().secrets();
    hasPassword_ = secrets.get(kKey).has_value();
    // A failed read is not final: pairedRead_ stays false, and savePaired() tries again before it
    // writes.
    if (!readPaired())
        klog(QStringLiteral("host: the keyring is not available; the paired devices are not known for now"));
    launchAtLogin_ = platform::loginItem::enabled();

    core_.signaling().setIsHost(allowControl_);
    // The subscriptions are not cancelled in the destructor, so the guarded pointer turns calls
    // that arrive after it into nothing.
    QPointer<HostModel> self(this);
    core_.subscribeMessages([self](const QString& from, const QByteArray& pub, const QJsonObject& body) {
        if (self)
            self->handle(from, pub, body);
    });
    core_.subscribeState([self](const SignalingClient::State&) {
        if (self)
            self->notifyChange();
    });

    setScreenCastTokenStore(secrets);
    refreshPermissions();
    permTimer_.startRepeating(permissionPoll, [this] { refreshPermissions(); });
    if (allowControl_)
        holdAwake();
}

HostModel::~HostModel() { releaseAwake(); }

void HostModel::notifyChange()
{
    // Calling a copy lets the callback replace onChange while it runs.
    if (auto callback = onChange)
        callback();
}

void HostModel::send(const QString& to, const QJsonObject& body)
{
    if (sendHook)
        sendHook(to, body);
    else
        core_.signaling().send(to, body);
}

// ---- settings

void HostModel::setAllowControl(bool on)
{
    allowControl_ = on;
    Q_EMIT changed();
    core_.env().defaults()->setValue(kAllowControl, on);
    core_.signaling().setIsHost(on);
    if (on) {
        holdAwake();
    } else {
        endSession(QStringLiteral("control switched off"));
        releaseAwake();
    }
    notifyChange();
}

void HostModel::setUnattended(bool on)
{
    // Unattended access cannot be on without a password: asking for it then stores and publishes
    // false.
    unattended_ = on && hasPassword_;
    core_.env().defaults()->setValue(kUnattended, unattended_);
    Q_EMIT changed();
}

void HostModel::setPassword(const QString& password)
{
    const SecretStore secrets = core_.env().secrets();
    const QByteArray salt = crypto::random(16);
    // The key is derived from the password and a fresh salt, and only salt and key are stored. If
    // the salt cannot be written, the key is not attempted.
    const bool stored = secrets.set(kSalt, salt) && secrets.set(kKey, crypto::passwordKey(password, salt));
    if (!stored) {
        // Half a new password (or an old key beside a new salt) would only refuse every proof.
        secrets.remove(kKey);
        secrets.remove(kSalt);
        klog(QStringLiteral("host: the unattended password could not be stored"));
    }
    hasPassword_ = stored;
    // This relies on hasPassword_ being set just above: a stored password switches unattended
    // access on, a failed one switches it off. It also announces the change.
    setUnattended(true);
}

void HostModel::clearPassword()
{
    const SecretStore secrets = core_.env().secrets();
    secrets.remove(kSalt);
    secrets.remove(kKey);
    hasPassword_ = false;
    unattended_ = false;
    core_.env().defaults()->setValue(kUnattended, false);
    Q_EMIT changed();
}

void HostModel::unpair(const PairedDevice& device)
{
    paired_.removeIf([&](const PairedDevice& entry) { return entry.id == device.id; });
    savePaired();
    Q_EMIT changed();
    if (session_ && session_->viewerId() == device.id)
        endSession(QStringLiteral("unpaired"));
}

void HostModel::setLaunchAtLogin(bool on)
{
    if (const auto error = platform::loginItem::setEnabled(on, QCoreApplication::applicationFilePath())) {
        lastError_ = QStringLiteral("Could not change launch at login: ") + *error;
    }
    // Read back from the system rather than taken from `on`, so after a failure the published
    // value still shows the real setting.
    launchAtLogin_ = platform::loginItem::enabled();
    Q_EMIT changed();
}

void HostModel::requestAccessibility()
{
    // Input injection needs the XTEST extension of the display; there is nothing to ask for.
    // Through the remote-desktop portal, the next session asks again after a refusal.
    if (permissionSource_ == platform::PermissionSource::portal)
        platform::requestScreenAccess();
    refreshPermissions();
}

void HostModel::requestScreenRecording()
{
    // On X11 there is nothing to ask for: looking again is all.
    if (permissionSource_ != platform::PermissionSource::x11)
        platform::requestScreenAccess();
    refreshPermissions();
}

void HostModel::refreshPermissions()
{
    const platform::Permissions now = platform::currentPermissions();
    if (now.source != permissionSource_) {
        permissionSource_ = now.source;
        Q_EMIT changed();
    }
    if (now.screen != screenOK_) {
        screenOK_ = now.screen;
        Q_EMIT changed();
    }
    // This early return has to come last, since the source and the screen permission are compared
    // and published above it.
    if (now.access == accessOK_)
        return;
    accessOK_ = now.access;
    Q_EMIT changed();
    // The viewer learns at once whether its input still does anything.
    if (const auto current = session_; current && current->controlOpen())
        current->sendInfo();
}

void HostModel::holdAwake()
{
    // 0 means that nothing is held, so repeated calls keep a single hold for releaseAwake() to
    // give back.
    if (sleepAssertion_ == 0)
        sleepAssertion_ = platform::holdSystemAwake(QStringLiteral("Kestrow is keeping this Mac reachable"));
}

void HostModel::releaseAwake()
{
    if (sleepAssertion_ == 0)
        return;
    platform::releaseAwake(sleepAssertion_);
    sleepAssertion_ = 0;
}

// ---- the session

void HostModel::accept(const Pending& request, const QString& sid)
{
    pending_.erase(sid);
    // The last poll can be two seconds old, so the permission is read afresh. The check comes
    // before endSession(), so a request refused here leaves a running session untouched.
    refreshPermissions();
    if (!screenOK_) {
        reject(request.viewerId, sid, QStringLiteral("no-screen-permission"));
        return;
    }
    // The old session ends before the factory runs, so the two do not overlap. If the factory then
    // yields nothing, the host is left without a session.
    endSession(QStringLiteral("replaced by a new session"));
    const std::shared_ptr<HostSessionLink> created = sessionFactory ? sessionFactory(*this, request, sid) : nullptr;
    if (!created) {
        reject(request.viewerId, sid, QStringLiteral("host-error"));
        return;
    }
    session_ = created;
    activeViewer_ = request.name;
    Q_EMIT changed();
    notifyChange();
    core_.signaling().refreshIce();
    // The notifications above run other code, which may already have ended or replaced this
    // session; it begins only if it is still the current one.
    if (session_ == created)
        created->begin();
}

void HostModel::endSession(const QString& reason)
{
    if (!session_)
        return;
    // Moving the pointer out empties session_ before end() is called, so an endSession() made from
    // within it returns at once. The local pointer keeps the object alive until this method is
    // done.
    const std::shared_ptr<HostSessionLink> ended = std::move(session_);
    klog(QStringLiteral("host: session ended (") + reason + QLatin1Char(')'));
    ended->end();
    activeViewer_.reset();
    pathText_.clear();
    Q_EMIT changed();
    notifyChange();
}

void HostModel::setPathText(const QString& text)
{
    if (pathText_ == text)
        return;
    pathText_ = text;
    Q_EMIT changed();
}

void HostModel::reject(const QString& viewerId, const QString& sid, const QString& reason)
{
    // Erasing an absent sid does nothing, so accept() can call this after removing the entry
    // itself.
    pending_.erase(sid);
    send(viewerId, QJsonObject{{QStringLiteral("t"), QStringLiteral("reject")},
                               {QStringLiteral("sid"), sid},
                               {QStringLiteral("reason"), reason}});
}

// ---- pairing

bool HostModel::isPaired(const QString& viewerId, const QByteArray& pub) const
{
    const QString key = QString::fromLatin1(pub.toBase64());
    // Id and key must both match: a known id that presents another key does not count as paired.
    return std::any_of(paired_.begin(), paired_.end(),
                       [&](const PairedDevice& entry) { return entry.id == viewerId && entry.pub == key; });
}

void HostModel::pair(const Pending& request)
{
    if (isPaired(request.viewerId, request.pub))
        return;
    // A device that returns with a new key replaces its old entry, which keeps one entry per id.
    paired_.removeIf([&](const PairedDevice& entry) { return entry.id == request.viewerId; });
    paired_.append(PairedDevice{request.viewerId, QString::fromLatin1(request.pub.toBase64()), request.name,
                                Clock::current().wallSeconds() - pairedEpoch});
    savePaired();
    Q_EMIT changed();
}

bool HostModel::readPaired()
{
    const SecretLookup stored = core_.env().secrets().lookup(kPaired);
    if (stored.status == SecretLookup::Status::unavailable)
        return false;
    // A missing entry, or one that cannot be decoded, becomes an empty list and counts as read;
    // only an unavailable keyring returns false.
    paired_ = stored.status == SecretLookup::Status::found ? decodePairedList(stored.bytes).value_or(QList<PairedDevice>())
                                                            : QList<PairedDevice>();
    pairedRead_ = true;
    return true;
}

void HostModel::savePaired()
{
    if (!pairedRead_) {
        // The devices paired meanwhile join the stored list rather than replace it.
        const QList<PairedDevice> meanwhile = paired_;
        // readPaired() replaces paired_, hence the copy above. On failure it leaves the list
        // alone, so the devices stay known in memory and the next save tries again.
        if (!readPaired()) {
            klog(QStringLiteral("host: the keyring is not available; the paired devices are not saved"));
            return;
        }
        // On equal ids the newer entry wins: with A and B stored, and B with a new key and C
        // paired meanwhile, the result is A, the new B and C.
        for (const PairedDevice& device : meanwhile) {
            paired_.removeIf([&](const PairedDevice& entry) { return entry.id == device.id; });
            paired_.append(device);
        }
    }
    core_.env().secrets().set(kPaired, encodePairedList(paired_));
}

} // namespace kestrow

/*
 * Keeps the connected devices and passes messages between those of one account. A connection is
 * accepted, greeted with a nonce, registered by a signature over it, and from then on can relay,
 * change its host flag and ask for lists. connections_ owns every connection, while byId_ and
 * byAccount_ point to the registered ones and change together in join() and leave(). With a
 * cluster, the same steps reach devices on other servers. Timeouts are handled by sweep(), which
 * takes planned looks from checks_ in order of time.
 */
#include "SignalingHub.h"

#include "IceServers.h"

#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "core/Utf8.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <optional>

namespace kestrow::server {
namespace {

const QString kT = QStringLiteral("t");

// Wall time goes into stamps, credentials and the store, where other machines may compare it.
// Timeouts use the monotonic clock, so that setting the system clock neither fires nor delays
// them.
double wallNow() { return Clock::current().wallSeconds(); }
std::int64_t monotonicNow() { return Clock::current().monotonicMs(); }

QJsonObject typed(const QString& t) { return QJsonObject{{kT, t}}; }

} // namespace

SignalingHub::SignalingHub(NetworkLoop& loop, Store& store, Admissions& admissions, const ServerConfig& config,
                           Cluster* cluster)
    : loop_(loop), store_(store), admissions_(admissions), config_(config), cluster_(cluster)
{
    if (cluster_) {
        cluster_->onListsChanged = [this](AccountId account) { sendDeviceLists(account, nullptr); };
        cluster_->onJoinedElsewhere = [this](const RemoteDevice& d) { return joinedElsewhere(d); };
        cluster_->onRelayed = [this](const QString& to, AccountId account, const QByteArray& text) {
            return relayedHere(to, account, text);
        };
        cluster_->onUnreachable = [this](const QString& device, const QString& to) {
            if (DeviceConnection* c = byId_.value(device))
                unreachable(*c, to);
        };
        cluster_->localDevices = [this] {
            std::vector<RemoteDevice> devices;
            for (const DeviceConnection* c : std::as_const(byId_)) {
                const auto& d = *c->device;
                // The server name is left empty here, unlike in announce().
                devices.push_back(RemoteDevice{d.id, d.name, d.pubText, d.account, d.host, {}, d.stampMs});
            }
            return devices;
        };
    }
    // The timer's callback does no work itself; it posts the sweep to the loop, where it takes its
    // turn with other posted work.
    sweepTimer_.startRepeating(std::chrono::seconds(1), [this] { loop_.post([this] { sweep(); }); });
}

SignalingHub::~SignalingHub() = default;

void SignalingHub::accept(std::shared_ptr<WebSocketLink> link)
{
    auto connection = std::make_unique<DeviceConnection>(std::move(link), config_.limits);
    DeviceConnection* c = connection.get();
    c->onMessage = [this](DeviceConnection& from, const QJsonObject& message) { handle(from, message); };
    c->onRelay = [this](DeviceConnection& from, const RelayRequest& r) {
        // Like any message but "register", nothing before registration.
        if (from.device)
            relay(from, QString::fromLatin1(r.to.data(), qsizetype(r.to.size())),
                  QByteArrayView(r.data.data(), qsizetype(r.data.size())));
    };
    c->onClosed = [this](DeviceConnection& which) { closed(which); };
    // Once closing has begun dueMs() counts from that moment, so the look planned for an open
    // connection may be too late.
    c->onClosing = [this](DeviceConnection& which) { checkAt(which, dueMs(which)); };
    c->onBacklog = [this](DeviceConnection& which) { checkAt(which, monotonicNow() + backlogGraceMs); };
    // Zero means that no look is planned. The connection must be in the map before checkAt()
    // below, which does nothing for one it cannot find.
    connections_.emplace(c, Owned{std::move(connection), 0});
    connectionCount_ = connections_.size();
    checkAt(*c, dueMs(*c));
    QJsonObject hello = typed(QStringLiteral("hello"));
    // The nonce the device must sign: handleRegister() verifies the signature against this
    // connection's own, so one made for another nonce does not fit.
    hello.insert(QStringLiteral("nonce"), c->nonce());
    c->send(hello);
}

void SignalingHub::handle(DeviceConnection& c, const QJsonObject& message)
{
    const QJsonValue tValue = message.value(kT);
    if (!tValue.isString())
        return;
    // Types that are not known are passed over without an answer, and the connection stays.
    const QString t = tValue.toString();
    if (!c.device) {
        if (t == QLatin1String("register"))
            handleRegister(c, message);
        return; // nothing else means anything before registration
    }
    if (t == QLatin1String("ping")) {
        c.send(typed(QStringLiteral("pong")));
    } else if (t == QLatin1String("to")) {
        handleTo(c, message);
    } else if (t == QLatin1String("set")) {
        handleSet(c, message);
    } else if (t == QLatin1String("ice")) {
        QJsonObject reply = typed(QStringLiteral("ice"));
        reply.insert(QStringLiteral("ice"), iceServers(config_.ice, c.device->id, wallNow()));
        c.send(reply);
    } else if (t == QLatin1String("list")) {
        c.send(deviceList(c));
    }
}

// Admits a device in a fixed order: the form of the fields, the signature, then admission. An
// older connection of the same device is displaced after all three have passed, so a refused
// newcomer leaves it untouched.
void SignalingHub::handleRegister(DeviceConnection& c, const QJsonObject& m)
{
    const QJsonValue pubValue = m.value(QStringLiteral("pub"));
    const QJsonValue sigValue = m.value(QStringLiteral("sig"));
    const QJsonValue accessValue = m.value(QStringLiteral("access"));
    const auto pub = pubValue.isString() ? decodeBase64(pubValue.toString()) : std::nullopt;
    const auto sig = sigValue.isString() ? decodeBase64(sigValue.toString()) : std::nullopt;
    if (!pub || pub->size() != 32 || !sig || (!accessValue.isUndefined() && !accessValue.isString())) {
        c.refuse(refusal::badRequest);
        return;
    }
    // The device signs the nonce text itself, proving it holds the key it registers with.
    if (!DeviceIdentity::verify(*pub, c.nonce().toUtf8(), *sig)) {
        c.refuse(refusal::badSignature);
        return;
    }
    Registration r;
    r.deviceId = DeviceIdentity::id(*pub);
    r.pub = *pub;
    r.pubText = pubValue.toString();
    r.name = boundedDeviceName(m.value(QStringLiteral("name")).toString());
    if (accessValue.isString())
        r.access = accessValue.toString();
    r.nonce = c.nonce();

    const Admission admission = admissions_.admit(r, wallNow());
    if (!admission.admitted()) {
        klog(QStringLiteral("server: device %1 refused: %2").arg(r.deviceId, admission.error));
        c.refuse(admission.error);
        return;
    }

    // A device that comes back before its old connection was noticed gone replaces it.
    std::optional<AccountId> leftAsHostFrom;
    if (DeviceConnection* old = byId_.value(r.deviceId)) {
        // Read before leave(), which clears the old connection's device.
        const AccountId oldAccount = old->device->account;
        // The cluster is not told and the store not marked offline, because join() below puts the
        // same device online again.
        if (leave(*old, false))
            leftAsHostFrom = oldAccount;
        old->close();
    }
    const bool host = m.value(QStringLiteral("host")).toBool(false);
    // The key's text is encoded anew from its bytes, so lists and relayed messages carry the same
    // spelling. The last part is the fixed end of each message this device relays, built once here
    // so that relay() has just to append it.
    c.device = DeviceConnection::Device{r.deviceId, r.pub, QString::fromLatin1(r.pub.toBase64()), r.name, host,
                                        admission.account.id, admission.accessKeyId, ++joins_,
                                        std::int64_t(wallNow() * 1000),
                                        // Keys in the order a JSON object of them would be written.
                                        // The id (hex) and the key (base64) need no escaping.
                                        QByteArray(",\"from\":\"") + r.deviceId.toLatin1() + "\",\"pub\":\""
                                            + r.pub.toBase64() + "\",\"t\":\"from\"}"};
    join(c);
    klog(QStringLiteral("server: device %1 online in %2").arg(r.deviceId, admission.account.name));

    QJsonObject registered = typed(QStringLiteral("registered"));
    registered.insert(QStringLiteral("ice"), iceServers(config_.ice, r.deviceId, wallNow()));
    registered.insert(QStringLiteral("account"), admission.account.name);
    c.send(registered);
    c.send(deviceList(c));
    announce(c);
    // The others need a new list if this device is a host or has stopped being one: a host of
    // account 5 that returns to 5 without the flag must vanish from their lists. The device itself
    // is skipped, having just been sent its own.
    if (host || leftAsHostFrom == admission.account.id)
        sendDeviceLists(admission.account.id, &c);
    // It may have come back in another account: the old one's lists lose it.
    if (leftAsHostFrom && *leftAsHostFrom != admission.account.id)
        sendDeviceLists(*leftAsHostFrom, nullptr);
}

void SignalingHub::handleTo(DeviceConnection& c, const QJsonObject& m)
{
    const QJsonValue to = m.value(QStringLiteral("to"));
    const QJsonValue data = m.value(QStringLiteral("data"));
    if (!to.isString() || !data.isObject())
        return;
    // Relays that arrive as parsed JSON are written out again here and then take the same path as
    // those that arrive as text.
    relay(c, to.toString(), QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact));
}

// Sends data, given as JSON text, to a device of the sender's account here or on another server.
// Whatever prevents it, whether the addressee is absent, in another account, closing or given too
// large a message, the sender gets the same answer.
void SignalingHub::relay(DeviceConnection& c, const QString& to, QByteArrayView dataText)
{
    DeviceConnection* target = byId_.value(to);
    const bool here = target && target->isOpen() && target->device->account == c.device->account;
    // A local connection that is closing or belongs to another account does not count as here, but
    // the cluster may still know the device. The account is passed along to the cluster because
    // relayedHere() compares it with the addressee's.
    if (!here && !(cluster_ && cluster_->find(to))) {
        unreachable(c, to);
        return;
    }
    const QByteArray& tail = c.device->relayTail;
    QByteArray text;
    // The 8 is the length of the opening piece appended below, so the text is put together in a
    // single allocation.
    text.reserve(dataText.size() + tail.size() + 8);
    text.append("{\"data\":").append(dataText).append(tail);
    // The addressee could not take a message over its receive limit: it would lose its connection.
    if (text.size() > maxMessageBytes)
        unreachable(c, to);
    else if (here ? !target->sendSerialized(text) : !cluster_->relay(to, c.device->account, c.device->id, text))
        unreachable(c, to);
}

// The addressee is repeated in the answer, so the sender can tell which of its messages failed.
void SignalingHub::unreachable(DeviceConnection& c, const QJsonValue& to)
{
    QJsonObject reply = typed(QStringLiteral("unreachable"));
    reply.insert(QStringLiteral("to"), to);
    c.send(reply);
}

void SignalingHub::announce(const DeviceConnection& c)
{
    if (!cluster_ || !c.device)
        return;
    const auto& d = *c.device;
    cluster_->joined(RemoteDevice{d.id, d.name, d.pubText, d.account, d.host, cluster_->serverName(), d.stampMs});
}

// Decides between a connection here and one reported by another server; true lets the other stand.
// With stamps 2000 here and 1500 there this one stays and is announced again, so the other server
// can apply the same rule and give way. With equal stamps the greater server name stays.
bool SignalingHub::joinedElsewhere(const RemoteDevice& device)
{
    DeviceConnection* mine = byId_.value(device.id);
    if (!mine)
        return true;
    // Of two connections of one device the later registration stays (the server name breaks a tie).
    const std::int64_t myStamp = mine->device->stampMs;
    if (myStamp > device.stamp || (myStamp == device.stamp && cluster_->serverName() > device.server)) {
        announce(*mine);
        return false;
    }
    const AccountId account = mine->device->account;
    klog(QStringLiteral("server: device %1 connected to %2; its connection here is closed").arg(device.id, device.server));
    // The other server has the device now, so nothing is reported as gone. leave() comes before
    // close(), so that closed() finds no device and does not take it offline.
    const bool wasHost = leave(*mine, false);
    mine->close();
    if (wasHost)
        sendDeviceLists(account, nullptr);
    return true;
}

bool SignalingHub::relayedHere(const QString& to, AccountId account, const QByteArray& fromText)
{
    DeviceConnection* target = byId_.value(to);
    if (!target || !target->isOpen() || target->device->account != account)
        return false;
    return target->sendSerialized(fromText);
}

void SignalingHub::handleSet(DeviceConnection& c, const QJsonObject& m)
{
    const QJsonValue host = m.value(QStringLiteral("host"));
    // The rate limit is asked last, so a malformed request or one that changes nothing does not
    // reach it.
    if (!host.isBool() || host.toBool() == c.device->host || !c.allowHostChange())
        return;
    c.device->host = host.toBool();
    announce(c);
    sendDeviceLists(c.device->account, &c);
}

// Ends the registration if there still is one. After drop() or a replacement the device is already
// cleared, so neither the lists nor the log entry come a second time.
void SignalingHub::closed(DeviceConnection& c)
{
    if (c.device) {
        const AccountId account = c.device->account;
        const QString id = c.device->id;
        if (leave(c))
            sendDeviceLists(account, nullptr);
        klog(QStringLiteral("server: device %1 offline").arg(id));
    }
    // Not at once: the connection is still reporting its own end.
    DeviceConnection* gone = &c;
    loop_.post([this, gone] {
        const auto owned = connections_.find(gone);
        if (owned == connections_.end())
            return;
        // Removes the look planned at present. Looks it had superseded may remain in checks_;
        // sweep() searches connections_ for their pointer before using it, and so discards them.
        const auto [from, to] = checks_.equal_range(owned->second.checkAtMs);
        for (auto check = from; check != to; ++check) {
            if (check->second == gone) {
                checks_.erase(check);
                break;
            }
        }
        connections_.erase(owned);
        connectionCount_ = connections_.size();
    });
}

// The device must be set. An older connection with the same id must have gone through leave()
// first: insert() replaces it in byId_, but it would remain among its account's members.
void SignalingHub::join(DeviceConnection& c)
{
    byId_.insert(c.device->id, &c);
    registeredCount_ = std::size_t(byId_.size());
    byAccount_[c.device->account].push_back(&c);
    store_.setOnline(c.device->id, true, wallNow());
}

// Undoes join() and tells whether the device was a host, in which case the caller has lists to
// send. The device is cleared, so a second call does nothing and returns false.
bool SignalingHub::leave(DeviceConnection& c, bool tellCluster)
{
    if (!c.device)
        return false;
    // Copied because the id, account and host flag are needed after the reset.
    const DeviceConnection::Device device = *c.device;
    c.device.reset();
    auto members = byAccount_.find(device.account);
    if (members != byAccount_.end()) {
        std::erase(*members, &c);
        if (members->empty())
            byAccount_.erase(members);
    }
    // The id may belong to a newer connection by now, whose entry and online state must stay.
    if (byId_.value(device.id) == &c) {
        byId_.remove(device.id);
        registeredCount_ = std::size_t(byId_.size());
        // Gone to another server: that one marks it online and tells the others.
        if (tellCluster) {
            store_.setOnline(device.id, false, wallNow());
            if (cluster_)
                cluster_->left(device.id);
        }
    }
    return device.host;
}

// Lists the other hosts of the device's account, those connected here first and then the
// cluster's. The device must be registered.
QJsonObject SignalingHub::deviceList(const DeviceConnection& forDevice) const
{
    QJsonArray list;
    auto add = [&](const QString& id, const QString& name, const QString& pubText) {
        list.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("pub"), pubText},
        });
    };
    for (const DeviceConnection* member : byAccount_.value(forDevice.device->account)) {
        if (member == &forDevice || !member->device->host || !member->isOpen())
            continue;
        add(member->device->id, member->device->name, member->device->pubText);
    }
    if (cluster_) {
        for (const RemoteDevice* d : cluster_->hosts(forDevice.device->account)) {
            if (d->id != forDevice.device->id)
                add(d->id, d->name, d->pubText);
        }
    }
    QJsonObject message = typed(QStringLiteral("devices"));
    message.insert(QStringLiteral("devices"), list);
    return message;
}

void SignalingHub::sendDeviceLists(AccountId account, const DeviceConnection* skip)
{
    // Copied: a send may cut off a slow member, which must not disturb this loop.
    const std::vector<DeviceConnection*> members = byAccount_.value(account);
    for (DeviceConnection* member : members) {
        // An earlier send in this loop may have ended a member's registration, which clears its
        // device. The pointer itself is still good, since closed() leaves the deletion to a later
        // turn of the loop.
        if (member != skip && member->device)
            member->send(deviceList(*member));
    }
}

void SignalingHub::recheckAll()
{
    // A copy, because dropping a device removes it from byId_. It may also bring down others
    // through the lists it sends, hence the test of device in the loop.
    const QList<DeviceConnection*> registered = byId_.values();
    for (DeviceConnection* c : registered) {
        if (c->device)
            recheck(*c);
    }
}

void SignalingHub::recheck(const QString& deviceId)
{
    if (DeviceConnection* c = byId_.value(deviceId))
        recheck(*c);
}

// Asks again whether a registered device may stay, by its id and the access key it came in with,
// and drops it if not.
void SignalingHub::recheck(DeviceConnection& c)
{
    const Admission admission = admissions_.recheck(c.device->id, c.device->accessKeyId);
    if (admission.admitted() && admission.account.id == c.device->account)
        return;
    // Moved to another account (signed in there): closed without an error, it reconnects into it.
    drop(c, admission.admitted() ? QString() : admission.error);
}

void SignalingHub::refuseDevice(const QString& deviceId, const QString& code)
{
    if (DeviceConnection* c = byId_.value(deviceId))
        drop(*c, code);
}

// Also ends connections that never registered, which sweep() hands over when they are overdue. An
// empty code closes without giving a reason.
void SignalingHub::drop(DeviceConnection& c, const QString& code)
{
    const AccountId account = c.device ? c.device->account : 0;
    if (c.device && !code.isEmpty())
        klog(QStringLiteral("server: device %1 refused: %2").arg(c.device->id, code));
    // Before closing, so that the device is out of the lists and closed() has no registration left
    // to end. The account and id are read above because this clears them.
    const bool wasHost = leave(c);
    if (code.isEmpty())
        c.close();
    else
        c.refuse(code);
    if (wasHost) // only a registered device can have been a host
        sendDeviceLists(account, nullptr);
}

// The first moment at which the connection has outstayed the limit for its present state. The 1
// makes the limit itself still allowed: last heard at 1000 with a limit of 500, it is due at 1501.
std::int64_t SignalingHub::dueMs(const DeviceConnection& c) const
{
    if (!c.isOpen())
        return c.closingSinceMs() + closeTimeoutMs + 1;
    if (!c.device)
        return c.openedAtMs() + registerTimeoutMs + 1;
    return c.lastHeardMs() + idleTimeoutMs + 1;
}

// Plans a look at a connection unless one as early is already planned. With a look at 5000, asking
// for 7000 changes nothing; asking for 3000 adds an entry, and the one at 5000 is skipped when its
// time comes. Messages therefore need no replanning: the look finds the later due time and plans
// again.
void SignalingHub::checkAt(DeviceConnection& c, std::int64_t atMs)
{
    const auto owned = connections_.find(&c);
    if (owned == connections_.end() || (owned->second.checkAtMs && owned->second.checkAtMs <= atMs))
        return; // an earlier look comes anyway
    owned->second.checkAtMs = atMs;
    checks_.emplace(atMs, &c);
}

void SignalingHub::sweep()
{
    if (store_.changedElsewhere())
        recheckAll();
    const std::int64_t now = monotonicNow();
    // Dropped after the loop, since a drop sends lists and closes connections, which can plan new
    // looks in checks_.
    std::vector<DeviceConnection*> stale;
    while (!checks_.empty() && checks_.begin()->first <= now) {
        const auto [at, c] = *checks_.begin();
        checks_.erase(checks_.begin());
        const auto owned = connections_.find(c);
        if (owned == connections_.end() || owned->second.checkAtMs != at)
            continue; // gone, or superseded by an earlier look
        // Cleared before anything below can call checkAt(), which would otherwise take the look
        // being made for one still to come and plan nothing.
        owned->second.checkAtMs = 0;
        if (c->isOpen() && !c->keepsUp())
            continue; // cut off: its queue grew while nothing else was sent to it
        // The new time lies after now, so the loop does not meet this connection again in the same
        // sweep.
        if (const std::int64_t due = dueMs(*c); due > now) {
            checkAt(*c, due);
        } else if (!c->isOpen()) {
            // It was asked to close and has not finished within closeTimeoutMs, so it is ended
            // without waiting any longer.
            c->abort();
        } else {
            stale.push_back(c);
        }
    }
    for (DeviceConnection* c : stale)
        drop(*c, QString());
}

} // namespace kestrow::server

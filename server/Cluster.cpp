/*
 * Keeps several servers informed of each other's devices over NATS and passes messages between
 * devices connected to different servers. Local changes go out through joined(), left() and
 * relay(); what arrives is posted to the loop and handled in received(), which updates the table
 * of remote devices and calls the owner's callbacks. Registration stamps settle which server holds
 * a device when news arrives out of order. A heartbeat each second shows that a server is alive,
 * and one silent for too long loses its devices here.
 */
#include "Cluster.h"

#include "core/Log.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace kestrow::server {
namespace {

// Every server listens to the first; each has the second to itself.
const QString broadcastSubject = QStringLiteral("kestrow.cluster");
QString serverSubject(const QString& server) { return QStringLiteral("kestrow.server.") + server; }

// Every message carries its kind and its sender; received() drops any without a sender.
QJsonObject typed(const QString& t, const QString& server)
{
    return QJsonObject{{QStringLiteral("t"), t}, {QStringLiteral("server"), server}};
}

// Account and stamp travel as text because a JSON number is often read as a double, which is exact
// only up to 2^53: 9007199254740993 would come back as 9007199254740992.
QJsonObject toJson(const RemoteDevice& d)
{
    return QJsonObject{
        {QStringLiteral("id"), d.id},         {QStringLiteral("name"), d.name},
        {QStringLiteral("pub"), d.pubText},   {QStringLiteral("account"), QString::number(d.account)},
        {QStringLiteral("host"), d.host},     {QStringLiteral("stamp"), QString::number(d.stamp)},
    };
}

// The server is taken from the message's sender, not from the device object. Missing fields turn
// into empty text, false or 0.
RemoteDevice fromJson(const QJsonObject& o, const QString& server)
{
    return RemoteDevice{
        o.value(QStringLiteral("id")).toString(),
        o.value(QStringLiteral("name")).toString(),
        o.value(QStringLiteral("pub")).toString(),
        o.value(QStringLiteral("account")).toString().toLongLong(),
        o.value(QStringLiteral("host")).toBool(),
        server,
        o.value(QStringLiteral("stamp")).toString().toLongLong(),
    };
}

} // namespace

Cluster::Cluster(NetworkLoop& loop, QString serverName)
    : loop_(loop), name_(std::move(serverName))
{
}

// The heartbeat stops first so that it posts no more work, and the farewell goes out while the bus
// still exists. It spares the other servers the wait for the silence limit.
Cluster::~Cluster()
{
    heartbeat_.stop();
    if (bus_)
        bus_->publish(broadcastSubject, QJsonDocument(typed(QStringLiteral("gone"), name_)).toJson(QJsonDocument::Compact));
    bus_.reset(); // no delivery is posted after this
}

// Both subscriptions must stand before the hello: the rosters sent in reply arrive on this
// server's own subject and would be missed otherwise. Each server needs its own name, as messages
// bearing the receiver's name are ignored.
bool Cluster::start(const QString& natsUrls, QString* error)
{
    // After an outage of the bus, each server tells the others again what it holds.
    bus_ = NatsBus::connect(natsUrls, name_, [this] { loop_.post([this] { announce(typed(QStringLiteral("hello"), name_)); }); },
                            error);
    if (!bus_)
        return false;
    // The bus callback only hands the data over, so the tables are touched on the loop and need no
    // lock.
    auto deliver = [this](QByteArray data) { loop_.post([this, data = std::move(data)] { received(data); }); };
    if (!bus_->subscribe(broadcastSubject, deliver) || !bus_->subscribe(serverSubject(name_), deliver)) {
        if (error)
            *error = QStringLiteral("cannot subscribe on NATS");
        return false;
    }
    announce(typed(QStringLiteral("hello"), name_));
    heartbeat_.startRepeating(std::chrono::seconds(1), [this] { loop_.post([this] { beat(); }); });
    klog(QStringLiteral("server: in the cluster as %1").arg(name_));
    return true;
}

// The device is connected here now, so any remote entry for it is dropped before the others are
// told. forget() stands first in the condition because it must run even when no callback is set.
void Cluster::joined(const RemoteDevice& device)
{
    if (forget(device.id) && onListsChanged)
        onListsChanged(device.account);
    QJsonObject message = typed(QStringLiteral("joined"), name_);
    message.insert(QStringLiteral("device"), toJson(device));
    announce(message);
}

void Cluster::left(const QString& deviceId)
{
    QJsonObject message = typed(QStringLiteral("left"), name_);
    message.insert(QStringLiteral("id"), deviceId);
    announce(message);
}

// True means the message was handed to the bus for the server believed to hold the target, not
// that it arrived; a failure there comes back later as "unreachable". A target in another account
// is treated like an unknown one.
bool Cluster::relay(const QString& to, AccountId account, const QString& from, const QByteArray& fromText)
{
    const RemoteDevice* target = find(to);
    if (!target || target->account != account)
        return false;
    QJsonObject message = typed(QStringLiteral("relay"), name_);
    message.insert(QStringLiteral("to"), to);
    message.insert(QStringLiteral("from"), from);
    message.insert(QStringLiteral("account"), QString::number(account));
    message.insert(QStringLiteral("text"), QString::fromUtf8(fromText));
    sendTo(target->server, message);
    return true;
}

// The pointer leads into remote_, so it must not be used after an entry is added or removed.
const RemoteDevice* Cluster::find(const QString& deviceId) const
{
    const auto it = remote_.constFind(deviceId);
    return it == remote_.constEnd() ? nullptr : &*it;
}

// Sorted by stamp, earliest registration first, so the order does not depend on how the table
// stores its entries. The pointers are subject to the same limit as those of find().
std::vector<const RemoteDevice*> Cluster::hosts(AccountId account) const
{
    std::vector<const RemoteDevice*> list;
    for (const QString& id : remoteByAccount_.value(account)) {
        const RemoteDevice* d = find(id);
        if (d && d->host)
            list.push_back(d);
    }
    std::sort(list.begin(), list.end(), [](const RemoteDevice* a, const RemoteDevice* b) { return a->stamp < b->stamp; });
    return list;
}

// Data that is not a JSON object parses to an empty one and is dropped for want of a sender. This
// server also listens to the broadcast subject, so its own messages are skipped.
void Cluster::received(const QByteArray& data)
{
    const QJsonObject m = QJsonDocument::fromJson(data).object();
    const QString t = m.value(QStringLiteral("t")).toString();
    const QString server = m.value(QStringLiteral("server")).toString();
    if (server.isEmpty() || server == name_)
        return;
    if (!lastHeardMs_.contains(server)) {
        klog(QStringLiteral("server: %1 is in the cluster").arg(server));
        // Taken for dead after a silence, or not heard of yet: its devices are asked for.
        if (t != QLatin1String("hello") && t != QLatin1String("roster") && t != QLatin1String("gone"))
            sendTo(server, typed(QStringLiteral("hello"), name_));
    }
    // Any message counts as a sign of life, not only "alive".
    lastHeardMs_.insert(server, Clock::current().monotonicMs());
    if (t == QLatin1String("joined")) {
        const RemoteDevice device = fromJson(m.value(QStringLiteral("device")).toObject(), server);
        // With a known stamp of 20, news stamped 15 is late and ignored, while 20 or more replaces
        // the entry.
        const RemoteDevice* known = find(device.id);
        if (known && known->stamp > device.stamp)
            return; // an older registration, overtaken already
        if (onJoinedElsewhere && !onJoinedElsewhere(device))
            return; // this server's own registration is the later one, and was announced again
        add(device);
    } else if (t == QLatin1String("left")) {
        const QString id = m.value(QStringLiteral("id")).toString();
        const RemoteDevice* known = find(id);
        // A device may have moved on before its old server's "left" arrives. Once the entry names
        // another server, the late message must not remove it.
        if (known && known->server == server) {
            // Copied first, because forget() destroys the entry that known points to.
            const AccountId account = known->account;
            if (forget(id) && onListsChanged)
                onListsChanged(account);
        }
    } else if (t == QLatin1String("relay")) {
        const QString to = m.value(QStringLiteral("to")).toString();
        const QString from = m.value(QStringLiteral("from")).toString();
        const AccountId account = m.value(QStringLiteral("account")).toString().toLongLong();
        if (!onRelayed || !onRelayed(to, account, m.value(QStringLiteral("text")).toString().toUtf8())) {
            QJsonObject reply = typed(QStringLiteral("unreachable"), name_);
            // Here "to" is the device that could not be reached and "device" the one that sent the
            // message, so the sender's server can tell it which peer is gone.
            reply.insert(QStringLiteral("to"), to);
            reply.insert(QStringLiteral("device"), from);
            sendTo(server, reply);
        }
    } else if (t == QLatin1String("unreachable")) {
        if (onUnreachable)
            onUnreachable(m.value(QStringLiteral("device")).toString(), m.value(QStringLiteral("to")).toString());
    } else if (t == QLatin1String("hello")) {
        // A server that has just started (or come back to the bus) learns what this one holds.
        QJsonArray devices;
        if (localDevices) {
            for (const RemoteDevice& d : localDevices())
                devices.append(toJson(d));
        }
        QJsonObject roster = typed(QStringLiteral("roster"), name_);
        roster.insert(QStringLiteral("devices"), devices);
        sendTo(server, roster);
    } else if (t == QLatin1String("roster")) {
        // Entries pass the same tests as a single "joined", so a roster cannot undo newer news;
        // one rejected entry does not stop the rest.
        for (const QJsonValue& v : m.value(QStringLiteral("devices")).toArray()) {
            const RemoteDevice device = fromJson(v.toObject(), server);
            const RemoteDevice* known = find(device.id);
            if (known && known->stamp > device.stamp)
                continue;
            if (onJoinedElsewhere && !onJoinedElsewhere(device))
                continue;
            add(device);
        }
    } else if (t == QLatin1String("gone")) {
        // Backdates the last sign of life to just past the limit: the age is at least silenceMs +
        // 1, so the beat() below drops the server at once by the same path as a silent one.
        lastHeardMs_.insert(server, Clock::current().monotonicMs() - silenceMs - 1);
        beat();
    }
}

// What is needed from the old entry is read before forget() removes it. Forgetting first also
// takes the id out of its former account's list, so it is never listed twice. The lists change if
// the device is a host or was one, and a move between accounts affects both.
void Cluster::add(const RemoteDevice& device)
{
    const RemoteDevice* known = find(device.id);
    const bool listsChanged = device.host || (known && known->host);
    const AccountId oldAccount = known ? known->account : 0;
    forget(device.id);
    remote_.insert(device.id, device);
    remoteByAccount_[device.account].push_back(device.id);
    if (listsChanged && onListsChanged) {
        onListsChanged(device.account);
        if (oldAccount && oldAccount != device.account)
            onListsChanged(oldAccount);
    }
}

// Removes the device from both tables, which must stay in step. The result says whether it was a
// host, not whether it was found: an unknown device and a known one that is no host both give
// false.
bool Cluster::forget(const QString& deviceId)
{
    const auto it = remote_.find(deviceId);
    if (it == remote_.end())
        return false;
    const bool host = it->host;
    auto members = remoteByAccount_.find(it->account);
    if (members != remoteByAccount_.end()) {
        std::erase(*members, deviceId);
        if (members->empty())
            remoteByAccount_.erase(members);
    }
    remote_.erase(it);
    return host;
}

// Runs every second and also on a "gone" message. Ages come from the monotonic clock, so setting
// the system time cannot make a server look dead.
void Cluster::beat()
{
    announce(typed(QStringLiteral("alive"), name_));
    const std::int64_t now = Clock::current().monotonicMs();
    // Names are collected first and removed afterwards, since removing while iterating would upset
    // the iterator; the device ids below are handled the same way.
    QList<QString> silent;
    for (auto it = lastHeardMs_.cbegin(); it != lastHeardMs_.cend(); ++it) {
        if (now - it.value() > silenceMs)
            silent.append(it.key());
    }
    for (const QString& server : silent) {
        // With the name forgotten, the next message from that server counts as a first contact,
        // and received() asks for its devices again unless the message is of a kind exempted
        // there.
        lastHeardMs_.remove(server);
        klog(QStringLiteral("server: %1 left the cluster; its devices are offline").arg(server));
        QList<QString> theirs;
        for (const RemoteDevice& d : std::as_const(remote_)) {
            if (d.server == server)
                theirs.append(d.id);
        }
        // A set, so an account that loses three hosts at once is reported once, and only after all
        // the devices are gone.
        QSet<AccountId> changed;
        for (const QString& id : theirs) {
            const AccountId account = remote_.value(id).account;
            if (forget(id))
                changed.insert(account);
        }
        for (AccountId account : changed) {
            if (onListsChanged)
                onListsChanged(account);
        }
    }
}

// Needs the bus, so start() must have connected before anything is sent; the same holds for
// sendTo().
void Cluster::announce(const QJsonObject& message)
{
    bus_->publish(broadcastSubject, QJsonDocument(message).toJson(QJsonDocument::Compact));
}

void Cluster::sendTo(const QString& server, const QJsonObject& message)
{
    bus_->publish(serverSubject(server), QJsonDocument(message).toJson(QJsonDocument::Compact));
}

} // namespace kestrow::server

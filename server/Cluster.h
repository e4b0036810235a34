#pragma once
// This server's part in a cluster of servers that share one store and a NATS bus. It tells the
// others which devices come and go here, keeps the same of theirs (so that lists and relays cover
// every server), carries relayed messages to the server that holds the addressee, and forgets a
// server's devices once that server has been silent for a while (it died; they reconnect elsewhere).
//
// Everything here runs on the network loop; the bus's deliveries are posted onto it.
#include "NatsBus.h"
#include "NetworkLoop.h"
#include "Store.h"

#include "core/Clock.h"

#include <QHash>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <vector>

namespace kestrow::server {

// A device registered on another server.
struct RemoteDevice {
    QString id;
    QString name;
    QString pubText;
    AccountId account = 0;
    bool host = false;
    QString server;
    // When it registered (wall clock, ms): of two registrations of one device the later one stays.
    std::int64_t stamp = 0;
};

class Cluster {
public:
    Cluster(NetworkLoop& loop, QString serverName);
    ~Cluster();

    // Connects and announces this server; the others answer with the devices they hold.
    bool start(const QString& natsUrls, QString* error);
    const QString& serverName() const { return name_; }

    // Announcements of this server's own devices.
    void joined(const RemoteDevice& device);
    void left(const QString& deviceId);
    // Carries `fromText` (the "from" message) to the server holding `to`; false when no server does
    // within `account`.
    bool relay(const QString& to, AccountId account, const QString& from, const QByteArray& fromText);

    const RemoteDevice* find(const QString& deviceId) const;
    // The hosts other servers hold in `account`, in the order they registered.
    std::vector<const RemoteDevice*> hosts(AccountId account) const;

    // Set by the hub, all called on the loop:
    // the lists of `account` changed (a host came, went or changed elsewhere);
    std::function<void(AccountId)> onListsChanged;
    // `device` registered elsewhere: the hub closes its own connection of it if that one is older,
    // and returns true when it did not (then this server's registration is announced again);
    std::function<bool(const RemoteDevice&)> onJoinedElsewhere;
    // a message for a device here; false when it is not here (the sender learns it is unreachable);
    std::function<bool(const QString& to, AccountId account, const QByteArray& fromText)> onRelayed;
    // an addressee was not where the directory said: `device` here is told "unreachable";
    std::function<void(const QString& device, const QString& to)> onUnreachable;
    // every device registered here, for a server that has just started.
    std::function<std::vector<RemoteDevice>()> localDevices;

    // A server unheard of this long is taken for dead; each says it is alive once a second.
    static constexpr std::int64_t silenceMs = 4'000;

private:
    void received(const QByteArray& data);
    void add(const RemoteDevice& device);
    // Forgets a device of another server; true when it was a host (its account's lists change).
    bool forget(const QString& deviceId);
    void beat();
    void announce(const QJsonObject& message);
    void sendTo(const QString& server, const QJsonObject& message);

    NetworkLoop& loop_;
    QString name_;
    std::unique_ptr<NatsBus> bus_;
    QHash<QString, RemoteDevice> remote_;
    QHash<AccountId, std::vector<QString>> remoteByAccount_;
    QHash<QString, std::int64_t> lastHeardMs_;
    Timer heartbeat_;
};

} // namespace kestrow::server

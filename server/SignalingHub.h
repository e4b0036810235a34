#pragma once
// The signaling side of the server: greets each WebSocket with "hello", admits "register", keeps
// each account's online devices, sends device lists, relays "to" as "from" within an account, and
// answers "ping", "ice" and "list".
#include "Admission.h"
#include "Cluster.h"
#include "DeviceConnection.h"
#include "NetworkLoop.h"
#include "ServerConfig.h"
#include "Store.h"
#include "WebSocketLink.h"

#include "core/Clock.h"

#include <QHash>

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrow::server {

// Everything here runs on the network loop, apart from the counts, which any thread may read.
class SignalingHub {
public:
    // `cluster`, when there is one, carries lists and relays to and from the other servers.
    SignalingHub(NetworkLoop& loop, Store& store, Admissions& admissions, const ServerConfig& config,
                 Cluster* cluster = nullptr);
    ~SignalingHub();

    void accept(std::shared_ptr<WebSocketLink> link);

    // Looks again at every registered device's right to stay (after an administrator's change).
    void recheckAll();
    // Looks again at one device (after its enrolment changed through the API).
    void recheck(const QString& deviceId);
    // Refuses the live connection of a device with `code`, if it has one.
    void refuseDevice(const QString& deviceId, const QString& code);

    std::size_t connectionCount() const { return connectionCount_; }
    std::size_t registeredCount() const { return registeredCount_; }

    // How long a connection may stay without registering, and a registered one without a word
    // (devices ping every 20 s), and how long a closing one may take.
    static constexpr std::int64_t registerTimeoutMs = 30'000;
    static constexpr std::int64_t idleTimeoutMs = 90'000;
    static constexpr std::int64_t closeTimeoutMs = 10'000;
    // A connection whose queue passed its limit has this long to bring it down again.
    static constexpr std::int64_t backlogGraceMs = 1'000;

private:
    void handle(DeviceConnection& c, const QJsonObject& message);
    void handleRegister(DeviceConnection& c, const QJsonObject& message);
    void handleTo(DeviceConnection& c, const QJsonObject& message);
    void handleSet(DeviceConnection& c, const QJsonObject& message);
    void closed(DeviceConnection& c);

    void join(DeviceConnection& c);
    // Takes a registered connection out of the account; true when it was one of the listed hosts.
    // `tellCluster` false: the device went to another server, which takes over its online state.
    bool leave(DeviceConnection& c, bool tellCluster = true);
    void recheck(DeviceConnection& c);
    // Takes the device out of its account and closes it: refused with `code`, or closed plainly
    // when `code` is empty.
    void drop(DeviceConnection& c, const QString& code);
    QJsonObject deviceList(const DeviceConnection& forDevice) const;
    // Sends each registered member of the account its list, except `skip`.
    void sendDeviceLists(AccountId account, const DeviceConnection* skip);
    void sweep();
    void announce(const DeviceConnection& c);
    // Cluster events.
    bool joinedElsewhere(const RemoteDevice& device);
    bool relayedHere(const QString& to, AccountId account, const QByteArray& fromText);
    void unreachable(DeviceConnection& c, const QJsonValue& to);

    NetworkLoop& loop_;
    Store& store_;
    Admissions& admissions_;
    const ServerConfig& config_;
    Cluster* cluster_;
    // When a connection's time-out falls due, at the earliest; looked at then, and put back at its
    // real time if it was heard from meanwhile. Nothing runs per connection otherwise.
    std::int64_t dueMs(const DeviceConnection& c) const;
    void checkAt(DeviceConnection& c, std::int64_t atMs);

    struct Owned {
        std::unique_ptr<DeviceConnection> connection;
        std::int64_t checkAtMs = 0; // the one entry of `checks_` that counts for it
    };
    std::unordered_map<DeviceConnection*, Owned> connections_;
    std::multimap<std::int64_t, DeviceConnection*> checks_;
    QHash<QString, DeviceConnection*> byId_;
    // Registered devices of each account, in the order they joined.
    QHash<AccountId, std::vector<DeviceConnection*>> byAccount_;
    std::uint64_t joins_ = 0;
    std::atomic<std::size_t> connectionCount_ = 0;
    std::atomic<std::size_t> registeredCount_ = 0;
    Timer sweepTimer_;
};

} // namespace kestrow::server

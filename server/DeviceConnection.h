#pragma once
// One device's WebSocket on the server: size and rate limits on what it sends, a bounded queue for
// what it is sent, and what it registered as.
#include "RelayScan.h"
#include "ServerConfig.h"
#include "Store.h"
#include "TokenBucket.h"
#include "WebSocketLink.h"

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow::server {

// The largest message either side accepts (the client's receive limit).
inline constexpr qint64 maxMessageBytes = 524'288;

class DeviceConnection {
public:
    DeviceConnection(std::shared_ptr<WebSocketLink> link, const Limits& limits);
    ~DeviceConnection();
    DeviceConnection(const DeviceConnection&) = delete;
    DeviceConnection& operator=(const DeviceConnection&) = delete;

    // Sends one message. False, without sending, once the connection is closing; a connection whose
    // unsent data has grown past the limit is cut off instead (a reader that does not keep up).
    bool send(const QJsonObject& message);
    bool sendSerialized(const QByteArray& utf8Json);
    // Sends "error" with `code`, then closes.
    void refuse(const QString& code);
    // Closes without an error, so that the device simply reconnects.
    void close();
    // Spends one of the host-flag changes this connection is allowed; refuses it when none is left.
    bool allowHostChange();
    // False, and the connection cut off, once its unsent data has grown past the limit.
    bool keepsUp();

    bool isOpen() const { return !closing_; }
    const QString& nonce() const { return nonce_; }
    std::int64_t openedAtMs() const { return openedAtMs_; }
    std::int64_t lastHeardMs() const { return lastHeardMs_; }
    std::int64_t closingSinceMs() const { return closingSinceMs_; }
    // Drops the TCP connection at once.
    void abort();

    // Set by the hub once "register" is accepted.
    struct Device {
        QString id;
        QByteArray pub;
        QString pubText;
        QString name;
        bool host = false;
        AccountId account = 0;
        std::optional<qint64> accessKeyId;
        std::uint64_t joinOrder = 0;
        std::int64_t stampMs = 0; // wall clock at registration: across servers, the later one stays
        // What follows the data in every message relayed from this device, written once.
        QByteArray relayTail;
    };
    std::optional<Device> device;

    // A JSON object received (within the limits); the connection closed (delivered from the loop,
    // never from inside the hub's own work).
    std::function<void(DeviceConnection&, const QJsonObject&)> onMessage;
    // A relay, recognised without parsing it (when set; otherwise it comes as onMessage). The
    // texts point into the received frame and last only for the call.
    std::function<void(DeviceConnection&, const RelayRequest&)> onRelay;
    std::function<void(DeviceConnection&)> onClosed;
    // It began to close (its time to finish starts), or a send left its queue over the limit (it
    // is cut off unless the queue has shrunk a moment later). Called from within its own calls.
    std::function<void(DeviceConnection&)> onClosing;
    std::function<void(DeviceConnection&)> onBacklog;

private:
    void received(std::string_view text);
    bool withinLimits(qint64 bytes);
    void startClosing();
    QString who() const;

    std::shared_ptr<WebSocketLink> link_;
    qint64 sendQueueLimit_;
    QString nonce_;
    TokenBucket messages_;
    TokenBucket bytes_;
    TokenBucket hostChanges_;
    std::int64_t openedAtMs_;
    std::int64_t lastHeardMs_;
    std::int64_t closingSinceMs_ = 0;
    bool closing_ = false;
};

} // namespace kestrow::server

#pragma once
#include "DeviceInfo.h"
#include "IceServerInfo.h"
#include "NetworkPath.h"

#include "core/Clock.h"
#include "core/DeviceIdentity.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace kestrow {

// Keeps one WebSocket connection to the signaling server for as long as the owner wants it:
// registers the device on every new connection, keeps it alive with pings, brings it back with
// back-off after any failure, and relays signed messages to and from the account's other devices.
// Main thread only; every callback runs there.
class SignalingClient {
public:
    class State {
    public:
        enum class Kind { refused, offline, connecting, online };

        static State refused(QString code) { return State(Kind::refused, std::move(code)); }
        static State offline() { return State(Kind::offline); }
        static State connecting() { return State(Kind::connecting); }
        static State online() { return State(Kind::online); }

        Kind kind() const { return kind_; }
        // The server's refusal code; empty for every other case.
        const QString& code() const { return code_; }

        bool operator==(const State&) const = default;

    private:
        explicit State(Kind kind, QString code = {}) : kind_(kind), code_(std::move(code)) {}
        Kind kind_;
        QString code_;
    };

    // `monitor` defaults to the system's network path monitor.
    SignalingClient(DeviceIdentity identity, QString name, std::unique_ptr<NetworkPathMonitor> monitor = nullptr);
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // A usable server address: wss anywhere, ws only to this machine.
    static std::optional<QUrl> validate(const QString& text);

    void start(const QUrl& url, const QString& accessKey);
    void stop();

    // Signs `body` for device `to` and sends it; silently nothing while there is no connection.
    void send(const QString& to, QJsonObject body);
    void refreshIce();
    void requestList();
    // Hands what was sent so far to the network now: the program calls it before it exits, so
    // a last message ("bye") is not lost with the process.
    void flush();

    // Used from the next connection on.
    void setIdentity(DeviceIdentity identity) { identity_ = std::move(identity); }

    const QString& name() const { return name_; }
    // Sent with the next registration.
    void setName(QString name) { name_ = std::move(name); }
    bool isHost() const { return isHost_; }
    // Tells the server at once when online; otherwise the next registration carries it.
    void setIsHost(bool isHost);

    const State& state() const { return state_; }
    const QList<IceServerInfo>& ice() const { return ice_; }
    const QList<DeviceInfo>& devices() const { return devices_; }
    const QString& account() const { return account_; }
    // Whether a connection is open or being opened (a refusal, for one, is shown with none).
    bool hasConnection() const { return task_ != nullptr; }

    std::function<void(const State&)> onState;
    std::function<void(const QList<DeviceInfo>&)> onDevices;
    std::function<void(const QString& from, const QByteArray& pub, const QJsonObject& body)> onMessage;
    std::function<void(const QString& deviceId)> onUnreachable;

    static constexpr quint64 maxMessageBytes = 524'288;
    static constexpr std::chrono::seconds pingInterval{20};
    static constexpr std::int64_t pongTimeoutMs = 50'000;
    static constexpr double maxBackoffSeconds = 15.0;
    // A server or proxy that takes the connection but never completes the TLS and WebSocket
    // opening handshake is given up on after this, like any other failed attempt.
    static constexpr std::chrono::seconds openingTimeout{20};

private:
    void connect();
    // `reason` says why, for the log.
    void dropped(std::uint64_t generation, const QString& reason);
    void logFailure(const QString& reason);
    void retire(QWebSocket* socket);
    void received(std::uint64_t generation, const QString& text);
    void handle(const QJsonObject& message);
    void answerHello(const QJsonObject& message);
    void registered(const QJsonObject& message);
    void refusedWith(const QJsonObject& message);
    void pingTick();
    void pathChanged(bool usable);
    void sendJson(const QJsonObject& message);
    bool isOpen() const;
    void setState(State state);

    DeviceIdentity identity_;
    QString name_;
    bool isHost_ = false;
    std::optional<QUrl> url_;
    QString accessKey_;

    State state_ = State::offline();
    QList<IceServerInfo> ice_;
    QList<DeviceInfo> devices_;
    QString account_;

    QWebSocket* task_ = nullptr; // owned by sockets_
    std::uint64_t generation_ = 0;
    double backoff_ = 1.0;
    bool wantRunning_ = false;
    Timer pingTimer_;
    Timer reconnectTimer_;
    Timer openingTimer_;
    // The reason of the last failure logged; each one is logged once until it changes.
    QString loggedFailure_;
    std::int64_t lastPongMs_;
    std::unique_ptr<NetworkPathMonitor> monitor_;
    bool pathOK_ = true;

    // Parent of every socket and the context of their connections: destroyed first, so no socket
    // event reaches a half-destroyed client.
    std::unique_ptr<QObject> sockets_;
};

} // namespace kestrow

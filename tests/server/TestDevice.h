#pragma once
// A device as the server sees it: a raw QWebSocket client with its own Ed25519 identity, speaking
// the signaling messages by hand so that tests control every member.
#include "core/DeviceIdentity.h"

#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>

#include <deque>
#include <optional>

#include <ostream>

// Readable test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kestrow::server::test {

class TestDevice {
public:
    explicit TestDevice(QString name = QStringLiteral("device"), bool host = true);
    // A second connection of an existing device.
    TestDevice(const DeviceIdentity& identity, QString name, bool host = true);

    // Opens the connection and waits for "hello"; false when none came.
    bool connectTo(const QUrl& url);
    void sendJson(const QJsonObject& message);
    void sendText(const QString& text);

    // The "register" answer to the last hello, signed with this identity; with "access" when a key is given.
    QJsonObject registerMessage(const std::optional<QString>& accessKey = std::nullopt) const;
    // Connects, registers and returns the server's answer ("registered" or "error"; empty when none).
    QJsonObject join(const QUrl& url, const std::optional<QString>& accessKey = std::nullopt);

    // The next message (waiting up to five seconds), or nothing.
    std::optional<QJsonObject> next();
    // The next message, which must be of type `t`; an empty object otherwise (the test fails).
    QJsonObject expect(const QString& t);
    // Sends "ping" and returns whatever arrived before the "pong": shows that nothing else came.
    std::vector<QJsonObject> drainUntilPong();
    // Waits until the server closed the connection.
    bool waitClosed();
    bool isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

    // A signed envelope for `to`, as the signaling client builds it.
    QJsonObject envelope(const QString& to, QJsonObject body) const;

    const DeviceIdentity& identity() const { return identity_; }
    const QString& id() const { return identity_.id(); }
    QString pubText() const { return QString::fromLatin1(identity_.pub().toBase64()); }
    const QString& nonce() const { return nonce_; }
    QWebSocket& socket() { return *socket_; }
    QWebSocketProtocol::CloseCode closeCode() const { return socket_->closeCode(); }

    QString name;
    bool host;

private:
    DeviceIdentity identity_;
    std::unique_ptr<QWebSocket> socket_;
    std::deque<QJsonObject> inbox_;
    QString nonce_;
};

// What a device sees in a "devices" message: the ids, in order.
QStringList deviceIds(const QJsonObject& devicesMessage);

} // namespace kestrow::server::test

/*
 * Relays JSON messages between WebSocket clients on loopback, keeping one table from socket to
 * registered device. A client is greeted on connecting and enters the table with "register"; only
 * then can it send "to" messages or be found by them. The sender's id and key in a relayed message
 * come from the table, not from the message itself. Each registration and each disconnect sends
 * the whole list to all registered sockets.
 */
#include "RelayServer.h"

#include "core/DeviceIdentity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace kestrow::test {
namespace {

void sendJson(QWebSocket* socket, const QJsonObject& message)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

} // namespace

RelayServer::RelayServer()
    : server_(QStringLiteral("relay"), QWebSocketServer::NonSecureMode)
{
    // Port 0 lets the system pick a free one, so tests can run side by side; url() reads the port
    // back and needs the listening to have begun.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
        while (QWebSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
                // The entry goes first, so the list sent below neither names the closed socket nor
                // is written to it. deleteLater() is needed because the socket is still emitting
                // this signal.
                devices_.remove(socket);
                socket->deleteLater();
                sendDevices();
            });
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString& text) {
                received(socket, QJsonDocument::fromJson(text.toUtf8()).object());
            });
            sendJson(socket, QJsonObject{{"t", "hello"}, {"nonce", "relay-nonce"}});
        }
    });
}

RelayServer::~RelayServer()
{
    // keys() is a copy, so the loop holds even if aborting a socket runs the handler that removes
    // its entry.
    for (QWebSocket* socket : devices_.keys())
        socket->abort();
}

QString RelayServer::url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }

// Text that is not a JSON object arrives here as an empty object, matches no type and is dropped.
void RelayServer::received(QWebSocket* socket, const QJsonObject& message)
{
    const QString type = message.value("t").toString();
    if (type == u"register") {
        const QString pub = message.value("pub").toString();
        devices_[socket] = Device{DeviceIdentity::id(QByteArray::fromBase64(pub.toLatin1())),
                                  message.value("name").toString(), pub};
        sendJson(socket, QJsonObject{{"t", "registered"}, {"ice", QJsonArray()}, {"account", "test"}});
        sendDevices();
    } else if (type == u"ping") {
        ++pingsReceived;
        sendJson(socket, QJsonObject{{"t", "pong"}});
        ++pingsAnswered;
    } else if (type == u"ice") {
        sendJson(socket, QJsonObject{{"t", "ice"}, {"ice", QJsonArray()}});
    } else if (type == u"to" && devices_.contains(socket)) {
        const QString to = message.value("to").toString();
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->id != to)
                continue;
            const Device& from = devices_[socket];
            sendJson(it.key(), QJsonObject{{"t", "from"}, {"from", from.id}, {"pub", from.pub}, {"data", message.value("data")}});
            return;
        }
        sendJson(socket, QJsonObject{{"t", "unreachable"}, {"to", to}});
    }
}

void RelayServer::sendDevices()
{
    QJsonArray list;
    for (const Device& d : devices_)
        list.append(QJsonObject{{"id", d.id}, {"name", d.name}, {"pub", d.pub}});
    for (QWebSocket* socket : devices_.keys())
        sendJson(socket, QJsonObject{{"t", "devices"}, {"devices", list}});
}

} // namespace kestrow::test

/*
 * Runs a WebSocket server on loopback that keeps a record of each connection and what arrived on
 * it. accept() creates the record and wires the socket's signals to it, and handle() then answers
 * or relays each message after it has been recorded. Everything runs on the event loop, so the
 * flags and the registration answer take effect for whatever is processed after a test sets them.
 */
#include "ScriptedServer.h"

#include "core/DeviceIdentity.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace kestrow::test {

void ServerConnection::send(const QJsonObject& message) const
{
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void ServerConnection::sendText(const QString& text) const { socket->sendTextMessage(text); }

void ServerConnection::sendBinary(const QByteArray& bytes) const { socket->sendBinaryMessage(bytes); }

void ServerConnection::sendHello(const QString& helloNonce)
{
    nonce = helloNonce;
    send({{"t", "hello"}, {"nonce", helloNonce}});
}

QList<QJsonObject> ServerConnection::receivedOfType(const QString& type) const
{
    QList<QJsonObject> found;
    for (const QJsonObject& message : received)
        if (message.value("t").toString() == type)
            found.append(message);
    return found;
}

ScriptedServer::ScriptedServer()
    : server_(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
{
    registeredMessage = QJsonObject{
        {"t", "registered"},
        {"ice", QJsonArray{QJsonObject{{"urls", QJsonArray{"stun:stun.test:3478"}}}}},
        {"account", "acme"},
    };
    // Port 0 lets the system pick a free port, which url() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] { accept(); });
}

ScriptedServer::~ScriptedServer()
{
    server_.close();
    for (auto& connection : connections_) {
        // Deleting an open socket can still emit disconnected, whose handler writes to the record,
        // so the handlers are removed first. The sockets are deleted here because as children of
        // server_ they would otherwise outlive their records.
        QObject::disconnect(connection->socket, nullptr, &server_, nullptr);
        delete connection->socket;
    }
}

QUrl ScriptedServer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()));
}

void ScriptedServer::accept()
{
    // Takes all pending connections, since several may be waiting by the time the signal is
    // handled.
    while (QWebSocket* socket = server_.nextPendingConnection()) {
        auto connection = std::make_unique<ServerConnection>();
        // Stays valid as the vector grows: only the owning pointers move, not the records.
        ServerConnection* raw = connection.get();
        raw->socket = socket;
        connections_.push_back(std::move(connection));
        QObject::connect(socket, &QWebSocket::textMessageReceived, &server_, [this, raw](const QString& text) {
            // Text that is no JSON object is recorded as an empty object, and handle() ignores it.
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            raw->received.append(message);
            handle(*raw, message);
        });
        QObject::connect(socket, &QWebSocket::disconnected, &server_, [raw] {
            raw->ended = true;
            raw->closeCode = raw->socket->closeCode();
        });
        // Checked after the handlers are connected, so a connection closed at once is still
        // counted and its end recorded.
        if (closesAtOnce) {
            socket->close();
            continue;
        }
        // The first nonce is "nonce-1-ünï". Its non-ASCII letters make the text encoding matter
        // when a client signs it.
        if (sendsHello)
            raw->sendHello(QStringLiteral("nonce-%1-ünï").arg(++nonces_));
    }
}

// The device id is derived from the public key sent, not claimed by the client. Types other than
// "register" and "to" get no answer and are only found in the received list.
void ScriptedServer::handle(ServerConnection& connection, const QJsonObject& message)
{
    const QString type = message.value("t").toString();
    if (type == "register") {
        connection.pubText = message.value("pub").toString();
        connection.deviceId = DeviceIdentity::id(QByteArray::fromBase64(connection.pubText.toLatin1()));
        connection.send(registeredMessage);
    } else if (type == "to") {
        const QString to = message.value("to").toString();
        ServerConnection* addressee = nullptr;
        for (auto& other : connections_)
            if (!other->ended && other->deviceId == to && !to.isEmpty())
                addressee = other.get();
        if (addressee)
            addressee->send({{"t", "from"}, {"from", connection.deviceId}, {"pub", connection.pubText},
                             {"data", message.value("data")}});
        else
            connection.send({{"t", "unreachable"}, {"to", to}});
    }
}

} // namespace kestrow::test

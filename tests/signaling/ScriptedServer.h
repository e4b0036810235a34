#pragma once
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebSocketServer>

#include <memory>
#include <vector>

class QWebSocket;

namespace kestrow::test {

// One client connection as the server sees it.
struct ServerConnection {
    QWebSocket* socket = nullptr;
    QString nonce;            // the nonce of the "hello" it was sent
    QList<QJsonObject> received;
    QString deviceId;         // once registered
    QString pubText;
    bool ended = false;
    int closeCode = -1;       // the close code the client sent, once ended

    void send(const QJsonObject& message) const;
    void sendText(const QString& text) const;
    void sendBinary(const QByteArray& bytes) const;
    void sendHello(const QString& nonce);
    QList<QJsonObject> receivedOfType(const QString& type) const;
};

// A signaling server on loopback whose behaviour each test scripts: by default it greets every
// connection with "hello", answers "register" with `registeredMessage` (checking nothing), and
// relays "to" messages between the connected devices as the real server does.
class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();

    QUrl url() const;
    int connectionCount() const { return static_cast<int>(connections_.size()); }
    ServerConnection& connection(int index) { return *connections_.at(static_cast<size_t>(index)); }
    ServerConnection& last() { return *connections_.back(); }

    bool sendsHello = true;
    bool closesAtOnce = false; // accept the WebSocket and close it straight away
    QJsonObject registeredMessage;

private:
    void accept();
    void handle(ServerConnection& connection, const QJsonObject& message);

    QWebSocketServer server_;
    std::vector<std::unique_ptr<ServerConnection>> connections_;
    int nonces_ = 0;
};

} // namespace kestrow::test

/*
 * Runs a WebSocket server inside the test process and records what clients send to it. Each
 * accepted socket is greeted at once, and its text messages then pass through one handler that
 * logs them, answers pings if asked to, and hands registrations to the test's callback. All of
 * this happens in Qt signal handlers, so nothing moves unless the test keeps its event loop
 * running.
 */
#include "ScriptedSignalingServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace kestrow::test {

QJsonObject registeredMessage(const QString& account)
{
    return QJsonObject{{"t", "registered"}, {"ice", QJsonArray()}, {"account", account}};
}

QJsonObject errorMessage(const QString& code) { return QJsonObject{{"t", "error"}, {"error", code}}; }

ScriptedSignalingServer::ScriptedSignalingServer()
    : server_(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
{
    answerRegister = [](const QJsonObject&) { return registeredMessage(); };
    // Port 0 lets the system pick a free port, which url() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QWebSocket* socket = server_.nextPendingConnection()) {
            ++connections;
            sockets_.append(socket);
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
                // The pointer leaves the list before the deferred deletion, so sendToAll() cannot
                // meet a deleted socket. The deletion is deferred because the socket is still
                // emitting this signal.
                sockets_.removeAll(socket);
                socket->deleteLater();
            });
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString& text) {
                // Text that is not a JSON object becomes an empty object, which is still recorded
                // but gets no answer.
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                received.append(message);
                if (answerPings && message.value(QLatin1String("t")).toString() == QLatin1String("ping"))
                    socket->sendTextMessage(QStringLiteral(R"({"t":"pong"})"));
                if (message.value(QLatin1String("t")).toString() != QLatin1String("register"))
                    return;
                registrations.append(message);
                const QJsonObject answer = answerRegister(message);
                // An empty object from the callback leaves the registration unanswered.
                if (!answer.isEmpty())
                    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
            });
            socket->sendTextMessage(QStringLiteral(R"({"t":"hello","nonce":"scripted-nonce"})"));
        }
    });
}

ScriptedSignalingServer::~ScriptedSignalingServer() { closeAll(); }

QString ScriptedSignalingServer::url() const
{
    return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort());
}

void ScriptedSignalingServer::sendToAll(const QJsonObject& message)
{
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    for (QWebSocket* socket : sockets_)
        socket->sendTextMessage(text);
}

void ScriptedSignalingServer::closeAll()
{
    // Walks a copy, because closing a socket can run the disconnected handler, which removes
    // entries from sockets_.
    for (QWebSocket* socket : QList<QWebSocket*>(sockets_))
        socket->close();
}

} // namespace kestrow::test

#pragma once
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWebSocketServer>
#include <functional>
#include <memory>

class QWebSocket;

namespace kestrow::test {

// A WebSocket server on loopback that greets every connection with "hello" and lets the test
// decide how to answer "register" (by default "registered" with an empty account).
class ScriptedSignalingServer {
public:
    ScriptedSignalingServer();
    ~ScriptedSignalingServer();

    QString url() const;
    // Answer to each "register"; the default accepts with no account name.
    std::function<QJsonObject(const QJsonObject& registration)> answerRegister;
    // Whether "ping" is answered with "pong", as a real server does (for clients that run for
    // more than the pong time-out on the real clock).
    bool answerPings = false;

    QList<QJsonObject> registrations;
    QList<QJsonObject> received; // every message, in order
    int connections = 0;

    void sendToAll(const QJsonObject& message);
    void closeAll();

private:
    QWebSocketServer server_;
    QList<QWebSocket*> sockets_;
};

QJsonObject registeredMessage(const QString& account = {});
QJsonObject errorMessage(const QString& code);

} // namespace kestrow::test

#pragma once
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QWebSocketServer>

class QWebSocket;

namespace kestrow::test {

// A signaling server on loopback that does what the real one does for two devices of one
// account: greets, registers, lists the devices, relays "to" messages as "from" messages,
// answers "unreachable" for a device that is not connected, and answers pings and ICE requests.
class RelayServer {
public:
    RelayServer();
    ~RelayServer();

    QString url() const;
    int pingsReceived = 0;
    int pingsAnswered = 0;

private:
    void received(QWebSocket* socket, const QJsonObject& message);
    void sendDevices();

    struct Device {
        QString id;
        QString name;
        QString pub;
    };
    QWebSocketServer server_;
    QMap<QWebSocket*, Device> devices_;
};

} // namespace kestrow::test

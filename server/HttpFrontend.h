#pragma once
// The one listening port: WebSocket upgrades at /ws go to the signaling hub, POST /api/enroll and
// /api/unenroll to the account API; anything else is answered 404. TLS when configured.
#include "AccountApi.h"
#include "SignalingHub.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSslConfiguration>

#include <optional>

namespace kestrow::server {

class HttpFrontend : public QAbstractHttpServer {
    Q_OBJECT
public:
    HttpFrontend(SignalingHub& hub, AccountApi& api);

    bool listen(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls,
                QString* error);
    quint16 port() const { return port_; }

    // What an HTTP connection may buffer: API requests are small, WebSocket messages at most 512 KiB.
    static constexpr qint64 readBufferBytes = 1 << 20;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void respond(const QHttpServerRequest& request, QTcpSocket* socket, const ApiReply& reply);
    void acceptWebSockets();

    SignalingHub& hub_;
    AccountApi& api_;
    quint16 port_ = 0;
};

} // namespace kestrow::server

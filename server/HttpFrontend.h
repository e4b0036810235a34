#pragma once
// The one listening port: WebSocket upgrades at /ws go to the signaling hub, POST /api/enroll and
// /api/unenroll to the account API; anything else is answered 404. TLS when configured.
#include "AccountApi.h"
#include "SignalingHub.h"

#include "core/Clock.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>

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
    // A request that does not fit never completes, and is dropped with the stalled ones.
    static constexpr qint64 readBufferBytes = 1 << 20;
    // How long a connection may stay before it becomes a WebSocket (API calls take well under this).
    static constexpr std::int64_t httpTimeoutMs = 60'000;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void respond(const QHttpServerRequest& request, QTcpSocket* socket, const ApiReply& reply);
    void acceptWebSockets();
    void track(QTcpSocket* socket);
    void dropStalled();

    SignalingHub& hub_;
    AccountApi& api_;
    quint16 port_ = 0;
    struct HttpSocket {
        QPointer<QTcpSocket> socket;
        std::int64_t sinceMs = 0;
    };
    // Connections not (yet) handed over as WebSockets, by peer address and port.
    QHash<QString, HttpSocket> httpSockets_;
    Timer sweepTimer_;
};

} // namespace kestrow::server

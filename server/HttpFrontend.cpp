#include "HttpFrontend.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace kestrow::server {
namespace {

const QString wsPath = QStringLiteral("/ws");
const QString enrollPath = QStringLiteral("/api/enroll");
const QString unenrollPath = QStringLiteral("/api/unenroll");

// Plain TCP, handing every new connection to `accepted` first.
class PlainServer final : public QTcpServer {
public:
    PlainServer(QObject* parent, std::function<void(QTcpSocket*)> accepted)
        : QTcpServer(parent), accepted_(std::move(accepted))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        accepted_(socket);
        addPendingConnection(socket);
    }

private:
    std::function<void(QTcpSocket*)> accepted_;
};

QString peerKey(const QHostAddress& address, quint16 port)
{
    return address.toString() + QLatin1Char('|') + QString::number(port);
}

std::int64_t nowMs() { return Clock::current().monotonicMs(); }

QByteArray header(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value.trimmed();
    }
    return {};
}

} // namespace

HttpFrontend::HttpFrontend(SignalingHub& hub, AccountApi& api)
    : hub_(hub), api_(api)
{
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &HttpFrontend::acceptWebSockets);
    sweepTimer_.startRepeating(std::chrono::seconds(5), [this] { dropStalled(); });
}

void HttpFrontend::track(QTcpSocket* socket)
{
    socket->setReadBufferSize(readBufferBytes);
    httpSockets_.insert(peerKey(socket->peerAddress(), socket->peerPort()), HttpSocket{socket, nowMs()});
}

void HttpFrontend::dropStalled()
{
    const std::int64_t now = nowMs();
    for (auto it = httpSockets_.begin(); it != httpSockets_.end();) {
        if (!it->socket) {
            it = httpSockets_.erase(it);
        } else if (now - it->sinceMs > httpTimeoutMs) {
            it->socket->abort();
            it = httpSockets_.erase(it);
        } else {
            ++it;
        }
    }
}

bool HttpFrontend::listen(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls,
                          QString* error)
{
    QTcpServer* server = nullptr;
    if (tls) {
        auto* ssl = new QSslServer(this);
        ssl->setSslConfiguration(*tls);
        ssl->setHandshakeTimeout(10'000);
        connect(ssl, &QSslServer::startedEncryptionHandshake, this, [this](QSslSocket* socket) { track(socket); });
        server = ssl;
    } else {
        server = new PlainServer(this, [this](QTcpSocket* socket) { track(socket); });
    }
    // Many devices come back at once after a restart of the server.
    server->setListenBacklogSize(1024);
    server->setMaxPendingConnections(1024);
    if (!server->listen(address, port)) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(address.toString())
                         .arg(port)
                         .arg(server->errorString());
        delete server;
        return false;
    }
    port_ = server->serverPort();
    bind(server);
    return true;
}

bool HttpFrontend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QString path = request.url().path();
    // Qt asks about a WebSocket upgrade here: true hands the connection over, unanswered.
    if (header(request, QByteArrayLiteral("Upgrade")).compare("websocket", Qt::CaseInsensitive) == 0)
        return path == wsPath;
    if (path == wsPath) {
        respond(request, socket,
                apiError(426, QStringLiteral("bad-request"), QStringLiteral("This address takes WebSocket connections.")));
        return true;
    }
    const bool enroll = path == enrollPath;
    if (!enroll && path != unenrollPath)
        return false;
    if (request.method() != QHttpServerRequest::Method::Post) {
        respond(request, socket, apiError(405, QStringLiteral("bad-request"), QStringLiteral("Use POST.")));
        return true;
    }
    if (header(request, QByteArrayLiteral("X-Kestrow")) != "1") {
        respond(request, socket,
                apiError(400, QStringLiteral("bad-request"), QStringLiteral("This request did not come from Kestrow.")));
        return true;
    }
    if (!enroll) {
        respond(request, socket, api_.unenroll(request.body()));
        return true;
    }
    // The reply may come after the password check: the socket may be gone by then. The request
    // object lives as long as its socket.
    QPointer<QTcpSocket> guard(socket);
    const QHttpServerRequest* pending = &request;
    api_.enroll(request.body(), [this, guard, pending](const ApiReply& reply) {
        if (guard && guard->state() == QAbstractSocket::ConnectedState)
            respond(*pending, guard.data(), reply);
    });
    return true;
}

void HttpFrontend::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    respond(request, socket, apiError(404, QStringLiteral("not-found"), QStringLiteral("Not found.")));
}

void HttpFrontend::respond(const QHttpServerRequest& request, QTcpSocket* socket, const ApiReply& reply)
{
    makeResponder(request, socket)
        .write(QJsonDocument(reply.body).toJson(QJsonDocument::Compact), QByteArrayLiteral("application/json"),
               static_cast<QHttpServerResponder::StatusCode>(reply.status));
}

void HttpFrontend::acceptWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (!socket)
            break;
        // A WebSocket has its own limits from here on.
        httpSockets_.remove(peerKey(socket->peerAddress(), socket->peerPort()));
        if (socket->requestUrl().path() != wsPath) {
            socket->abort();
            socket.release()->deleteLater();
            continue;
        }
        hub_.accept(std::move(socket));
    }
}

} // namespace kestrow::server

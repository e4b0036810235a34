#include "SignalingClient.h"

#include "Envelope.h"
#include "Registration.h"
#include "ServerLists.h"

#include "core/Log.h"

#include <QJsonDocument>
#include <QPointer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>

namespace kestrow {
namespace {

using namespace std::chrono_literals;

// A retired socket may finish its closing handshake, but not linger past this.
constexpr auto retiredSocketGrace = 5s;

bool isHorizontalSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimHorizontalSpace(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text.at(begin)))
        ++begin;
    while (end > begin && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QJsonObject typeOnly(const QString& type) { return QJsonObject{{QStringLiteral("t"), type}}; }

QString failureReason(QAbstractSocket::SocketError error, const QString& detail)
{
    QString kind;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        kind = QStringLiteral("connection refused");
        break;
    case QAbstractSocket::HostNotFoundError:
        kind = QStringLiteral("server name not found");
        break;
    case QAbstractSocket::SocketTimeoutError:
        kind = QStringLiteral("time-out");
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        kind = QStringLiteral("TLS error");
        break;
    case QAbstractSocket::RemoteHostClosedError:
        kind = QStringLiteral("closed by the server");
        break;
    default:
        kind = QStringLiteral("network error");
        break;
    }
    return detail.isEmpty() ? kind : kind + QStringLiteral(" (") + detail + u')';
}

} // namespace

SignalingClient::SignalingClient(DeviceIdentity identity, QString name, std::unique_ptr<NetworkPathMonitor> monitor)
    : identity_(std::move(identity))
    , name_(std::move(name))
    , lastPongMs_(Clock::current().sinceBootMs())
    , monitor_(monitor ? std::move(monitor) : std::make_unique<SystemNetworkPathMonitor>())
    , sockets_(std::make_unique<QObject>())
{
    monitor_->onPathChange = [this](bool usable) { pathChanged(usable); };
}

SignalingClient::~SignalingClient()
{
    // Closing may report synchronously; nothing may reach the owner from a client being destroyed.
    monitor_->onPathChange = nullptr;
    ++generation_;
    if (isOpen())
        task_->close(QWebSocketProtocol::CloseCodeGoingAway);
}

std::optional<QUrl> SignalingClient::validate(const QString& text)
{
    const QUrl url(trimHorizontalSpace(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    if (url.scheme() == u"wss")
        return url;
    if (url.scheme() == u"ws") {
        const QString host = url.host();
        if (host == u"127.0.0.1" || host == u"localhost" || host == u"::1")
            return url;
    }
    return std::nullopt;
}

void SignalingClient::start(const QUrl& url, const QString& accessKey)
{
    url_ = url;
    accessKey_ = accessKey;
    wantRunning_ = true;
    backoff_ = 1.0;
    connect();
}

void SignalingClient::stop()
{
    wantRunning_ = false;
    ++generation_;
    reconnectTimer_.stop();
    openingTimer_.stop();
    if (QWebSocket* socket = std::exchange(task_, nullptr))
        retire(socket);
    pingTimer_.stop();
    setState(State::offline());
}

void SignalingClient::connect()
{
    if (!wantRunning_ || !url_)
        return;
    const std::uint64_t g = ++generation_;
    // Any retry still pending would only duplicate this attempt.
    reconnectTimer_.stop();
    if (QWebSocket* old = std::exchange(task_, nullptr))
        retire(old);
    setState(State::connecting());
    if (g != generation_) // the owner stopped or restarted us from onState
        return;

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, sockets_.get());
    socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    // A single frame can never be larger than a whole message; refuse it before buffering it.
    socket->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    // Qt hands over one complete message per signal, in order, on this thread: that is the one
    // outstanding receive. Every event carries the generation it was started with; once a newer
    // connection, a stop or a drop has moved on, its events are stale and ignored.
    QObject::connect(socket, &QWebSocket::textMessageReceived, sockets_.get(),
                     [this, g](const QString& text) { received(g, text); });
    // Binary frames are never part of the protocol and are ignored (no binary handler at all).
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), sockets_.get(),
                     [this, g, socket](QAbstractSocket::SocketError error) {
                         dropped(g, failureReason(error, socket->errorString()));
                     });
    // A failed attempt may report its end before its error.
    QObject::connect(socket, &QWebSocket::disconnected, sockets_.get(), [this, g, socket] {
        const auto error = socket->error();
        dropped(g, error == QAbstractSocket::UnknownSocketError ? QStringLiteral("closed by the server")
                                                                 : failureReason(error, socket->errorString()));
    });
    QObject::connect(socket, &QWebSocket::connected, sockets_.get(), [this, g] {
        if (g == generation_)
            openingTimer_.stop();
    });
    task_ = socket;
    openingTimer_.start(openingTimeout, [this, g] {
        dropped(g, QStringLiteral("time-out: no answer to the opening handshake within %1 s")
                       .arg(openingTimeout.count()));
    });
    socket->open(*url_);
}

void SignalingClient::dropped(std::uint64_t g, const QString& reason)
{
    if (g != generation_)
        return;
    ++generation_;
    openingTimer_.stop();
    logFailure(reason);
    // Whatever the old socket still reports carries the old generation. One that is still up
    // (a ping time-out) is closed on the way out.
    if (QWebSocket* socket = std::exchange(task_, nullptr))
        retire(socket);
    pingTimer_.stop();
    // Scheduled before the state is reported, so an owner that restarts us from onState replaces it.
    if (wantRunning_) {
        const double delay = backoff_;
        backoff_ = std::min(2 * backoff_, maxBackoffSeconds);
        reconnectTimer_.start(std::chrono::milliseconds(std::llround(delay * 1000)), [this] {
            if (wantRunning_ && !task_)
                connect();
        });
    }
    // A refusal stays visible until the next attempt replaces it.
    if (state_.kind() != State::Kind::refused)
        setState(State::offline());
}

void SignalingClient::logFailure(const QString& reason)
{
    if (reason == loggedFailure_)
        return;
    loggedFailure_ = reason;
    klog(QStringLiteral("signaling: connection to %1 failed: %2").arg(url_ ? url_->toDisplayString() : QString(), reason));
}

void SignalingClient::retire(QWebSocket* socket)
{
    // Called only after the generation has moved on, so whatever the socket reports from here on,
    // even synchronously, is stale.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    switch (socket->state()) {
    case QAbstractSocket::ConnectedState:
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        break;
    case QAbstractSocket::ClosingState: // let the closing handshake finish
    case QAbstractSocket::UnconnectedState:
        break;
    default: // still opening: there is no WebSocket yet to close politely
        socket->abort();
        break;
    }
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QPointer<QWebSocket> weak(socket);
    Clock::current().schedule(retiredSocketGrace, [weak] {
        if (weak) {
            weak->abort();
            weak->deleteLater();
        }
    });
}

void SignalingClient::received(std::uint64_t g, const QString& text)
{
    if (g != generation_)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        handle(document.object());
}

void SignalingClient::handle(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("t")).toString();
    if (type == u"hello") {
        answerHello(message);
    } else if (type == u"registered") {
        registered(message);
    } else if (type == u"pong") {
        lastPongMs_ = Clock::current().sinceBootMs();
    } else if (type == u"ice") {
        ice_ = signaling::parseIceList(message.value(QStringLiteral("ice")));
    } else if (type == u"error") {
        refusedWith(message);
    } else if (type == u"devices") {
        devices_ = signaling::parseDeviceList(message.value(QStringLiteral("devices")), identity_.id());
        if (onDevices)
            onDevices(devices_);
    } else if (type == u"unreachable") {
        const QJsonValue to = message.value(QStringLiteral("to"));
        if (to.isString() && onUnreachable)
            onUnreachable(to.toString());
    } else if (type == u"from") {
        auto opened = signaling::openMessage(message, identity_.id(), Clock::current().wallSeconds());
        if (!opened) {
            klog(QStringLiteral("signaling: dropped a message that failed verification"));
            return;
        }
        if (onMessage)
            onMessage(opened->from, opened->pub, opened->body);
    }
}

void SignalingClient::answerHello(const QJsonObject& message)
{
    const QJsonValue nonce = message.value(QStringLiteral("nonce"));
    if (!nonce.isString() || !signaling::safeToSign(nonce.toString()))
        return;
    sendJson(signaling::registerMessage(identity_, nonce.toString(), {name_, isHost_, accessKey_}));
}

void SignalingClient::registered(const QJsonObject& message)
{
    ice_ = signaling::parseIceList(message.value(QStringLiteral("ice")));
    account_ = message.value(QStringLiteral("account")).toString(); // empty unless a string
    backoff_ = 1.0;
    loggedFailure_.clear(); // the next failure is news again
    lastPongMs_ = Clock::current().sinceBootMs();
    // Armed before the state is reported, so an owner that stops us from onState also stops it.
    pingTimer_.startRepeating(pingInterval, [this] { pingTick(); });
    setState(State::online());
}

void SignalingClient::refusedWith(const QJsonObject& message)
{
    const QJsonValue error = message.value(QStringLiteral("error"));
    const QString code = error.isString() ? error.toString() : QStringLiteral("refused");
    if (code == u"not-signed-in")
        wantRunning_ = false;
    else if (code == u"bad-access-key" || code == u"account-suspended")
        backoff_ = maxBackoffSeconds;
    setState(State::refused(code));
}

void SignalingClient::pingTick()
{
    if (Clock::current().sinceBootMs() - lastPongMs_ > pongTimeoutMs) {
        dropped(generation_, QStringLiteral("time-out: no answer to pings for %1 s").arg(pongTimeoutMs / 1000));
        return;
    }
    sendJson(typeOnly(QStringLiteral("ping")));
}

void SignalingClient::pathChanged(bool usable)
{
    const bool returned = usable && !pathOK_;
    pathOK_ = usable;
    // A lost path closes nothing: the pings or the transport notice a dead connection.
    if (returned && wantRunning_ && state_.kind() != State::Kind::online) {
        backoff_ = 1.0;
        connect();
    }
}

void SignalingClient::setIsHost(bool isHost)
{
    if (isHost == isHost_)
        return;
    isHost_ = isHost;
    if (state_.kind() == State::Kind::online)
        sendJson(QJsonObject{{QStringLiteral("t"), QStringLiteral("set")}, {QStringLiteral("host"), isHost}});
}

void SignalingClient::send(const QString& to, QJsonObject body)
{
    if (!isOpen())
        return;
    sendJson(signaling::sealedMessage(identity_, to, std::move(body), Clock::current().wallSeconds()));
}

void SignalingClient::refreshIce() { sendJson(typeOnly(QStringLiteral("ice"))); }

void SignalingClient::requestList() { sendJson(typeOnly(QStringLiteral("list"))); }

void SignalingClient::flush()
{
    if (task_)
        task_->flush();
}

void SignalingClient::sendJson(const QJsonObject& message)
{
    // Nothing is queued while there is no open connection, and send failures are not examined.
    if (!isOpen())
        return;
    task_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

bool SignalingClient::isOpen() const
{
    return task_ && task_->state() == QAbstractSocket::ConnectedState;
}

void SignalingClient::setState(State state)
{
    if (state == state_)
        return;
    state_ = std::move(state);
    if (onState)
        onState(state_);
}

} // namespace kestrow

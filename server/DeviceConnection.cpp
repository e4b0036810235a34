#include "DeviceConnection.h"

#include "Admission.h"

#include "core/Clock.h"
#include "core/KestrowCrypto.h"
#include "core/Log.h"

#include <QJsonDocument>

namespace kestrow::server {
namespace {

std::int64_t nowMs() { return Clock::current().monotonicMs(); }

} // namespace

DeviceConnection::DeviceConnection(std::unique_ptr<QWebSocket> socket, const Limits& limits)
    : socket_(std::move(socket)),
      sendQueueLimit_(limits.sendQueueBytes),
      nonce_(QString::fromLatin1(crypto::random(32).toBase64())),
      messages_(limits.messagesPerSecond, limits.messageBurst, nowMs()),
      bytes_(limits.bytesPerSecond, limits.byteBurst, nowMs()),
      hostChanges_(limits.hostChangesPerSecond, limits.hostChangeBurst, nowMs()),
      openedAtMs_(nowMs()),
      lastHeardMs_(openedAtMs_)
{
    // A larger message closes the connection (close code 1009) before it is ever buffered whole.
    socket_->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    socket_->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    connect(socket_.get(), &QWebSocket::textMessageReceived, this, &DeviceConnection::received);
    connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        // Binary frames mean nothing here, but they still count against the limits.
        if (!closing_)
            withinLimits(data.size());
    });
    connect(
        socket_.get(), &QWebSocket::disconnected, this,
        [this] {
            closing_ = true;
            if (onClosed)
                onClosed(*this);
        },
        Qt::QueuedConnection);
}

DeviceConnection::~DeviceConnection()
{
    socket_->disconnect(this);
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->abort();
}

bool DeviceConnection::withinLimits(qint64 bytes)
{
    const std::int64_t now = nowMs();
    lastHeardMs_ = now;
    if (messages_.take(1, now) && bytes_.take(double(bytes), now))
        return true;
    klog(QStringLiteral("server: %1 sent too much; closing it")
             .arg(device ? device->id : socket_->peerAddress().toString()));
    refuse(refusal::rateLimited);
    return false;
}

bool DeviceConnection::allowHostChange()
{
    if (hostChanges_.take(1, nowMs()))
        return true;
    klog(QStringLiteral("server: %1 changes its host flag too often; closing it")
             .arg(device ? device->id : socket_->peerAddress().toString()));
    refuse(refusal::rateLimited);
    return false;
}

void DeviceConnection::received(const QString& text)
{
    if (closing_)
        return;
    // Counted in UTF-16 units: never less than the UTF-8 byte count divided by 3, cheap to get.
    if (!withinLimits(text.size()))
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (!doc.isObject())
        return; // not a JSON object: ignored, like any message the server does not know
    if (onMessage)
        onMessage(*this, doc.object());
}

bool DeviceConnection::send(const QJsonObject& message)
{
    return sendSerialized(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

bool DeviceConnection::sendSerialized(const QByteArray& utf8Json)
{
    if (closing_ || !keepsUp())
        return false;
    socket_->sendTextMessage(QString::fromUtf8(utf8Json));
    return true;
}

bool DeviceConnection::keepsUp()
{
    if (socket_->bytesToWrite() <= sendQueueLimit_)
        return true;
    klog(QStringLiteral("server: %1 does not keep up with what it is sent; closing it")
             .arg(device ? device->id : socket_->peerAddress().toString()));
    abort();
    return false;
}

void DeviceConnection::refuse(const QString& code)
{
    if (closing_)
        return;
    send(QJsonObject{{QStringLiteral("t"), QStringLiteral("error")}, {QStringLiteral("error"), code}});
    startClosing();
    socket_->close(QWebSocketProtocol::CloseCodePolicyViolated, code);
}

void DeviceConnection::close()
{
    if (closing_)
        return;
    startClosing();
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
}

void DeviceConnection::abort()
{
    startClosing();
    socket_->abort();
}

void DeviceConnection::startClosing()
{
    if (!closing_)
        closingSinceMs_ = nowMs();
    closing_ = true;
}

} // namespace kestrow::server

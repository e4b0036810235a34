/*
 * Guards one device's WebSocket: arriving text is charged to the rate limits, parsed as JSON and
 * handed to onMessage, while outgoing JSON goes to the link as long as its unsent data is within
 * the limit. Closing from this side, by refuse, close or abort, passes through startClosing, which
 * acts once; from then on sends return false and arriving text is dropped.
 */
#include "DeviceConnection.h"

#include "Admission.h"

#include "core/Clock.h"
#include "core/KestrowCrypto.h"
#include "core/Log.h"

#include <QJsonDocument>

namespace kestrow::server {
namespace {

std::int64_t nowMs() { return Clock::current().monotonicMs(); }

constexpr std::uint16_t closeCodeNormal = 1000;
constexpr std::uint16_t closeCodePolicyViolated = 1008;

} // namespace

DeviceConnection::DeviceConnection(std::shared_ptr<WebSocketLink> link, const Limits& limits)
    : link_(std::move(link)),
      sendQueueLimit_(limits.sendQueueBytes),
      nonce_(QString::fromLatin1(crypto::random(32).toBase64())),
      messages_(limits.messagesPerSecond, limits.messageBurst, nowMs()),
      bytes_(limits.bytesPerSecond, limits.byteBurst, nowMs()),
      hostChanges_(limits.hostChangesPerSecond, limits.hostChangeBurst, nowMs()),
      openedAtMs_(nowMs()),
      lastHeardMs_(openedAtMs_)
{
    link_->onText = [this](std::string_view text) { received(text); };
    link_->onBinary = [this](std::size_t bytes) {
        // Binary frames mean nothing here, but they still count against the limits.
        if (!closing_)
            withinLimits(qint64(bytes));
    };
    // The link has ended by itself here, so startClosing is bypassed: onClosing is not called, and
    // closingSinceMs_ stays 0 if no close had begun.
    link_->onClosed = [this] {
        closing_ = true;
        if (onClosed)
            onClosed(*this);
    };
}

DeviceConnection::~DeviceConnection()
{
    // The link is shared and may outlive this object, while its callbacks capture this; they are
    // cleared before abort.
    link_->onText = nullptr;
    link_->onBinary = nullptr;
    link_->onClosed = nullptr;
    link_->abort();
}

QString DeviceConnection::who() const { return device ? device->id : link_->peer(); }

bool DeviceConnection::withinLimits(qint64 bytes)
{
    const std::int64_t now = nowMs();
    lastHeardMs_ = now;
    // With the message bucket empty, && stops there and no bytes are spent.
    if (messages_.take(1, now) && bytes_.take(double(bytes), now))
        return true;
    klog(QStringLiteral("server: %1 sent too much; closing it")
             .arg(who()));
    refuse(refusal::rateLimited);
    return false;
}

bool DeviceConnection::allowHostChange()
{
    if (hostChanges_.take(1, nowMs()))
        return true;
    klog(QStringLiteral("server: %1 changes its host flag too often; closing it")
             .arg(who()));
    refuse(refusal::rateLimited);
    return false;
}

void DeviceConnection::received(std::string_view text)
{
    if (closing_)
        return;
    if (!withinLimits(qint64(text.size())))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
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
    // Only what is already queued is checked, so the message that crosses the limit still goes
    // out: with a limit of 1000 and 900 queued, one that brings it to 1200 is sent and reported to
    // onBacklog, and the next send cuts the connection off if the queue has not shrunk.
    if (closing_ || !keepsUp())
        return false;
    link_->sendText(utf8Json);
    if (qint64(link_->queuedBytes()) > sendQueueLimit_ && onBacklog)
        onBacklog(*this);
    return true;
}

bool DeviceConnection::keepsUp()
{
    if (qint64(link_->queuedBytes()) <= sendQueueLimit_)
        return true;
    klog(QStringLiteral("server: %1 does not keep up with what it is sent; closing it")
             .arg(who()));
    abort();
    return false;
}

void DeviceConnection::refuse(const QString& code)
{
    if (closing_)
        return;
    // Must come before startClosing, since sendSerialized sends nothing once closing_ is set.
    send(QJsonObject{{QStringLiteral("t"), QStringLiteral("error")}, {QStringLiteral("error"), code}});
    startClosing();
    link_->close(closeCodePolicyViolated, code.toStdString());
}

void DeviceConnection::close()
{
    if (closing_)
        return;
    startClosing();
    link_->close(closeCodeNormal, {});
}

void DeviceConnection::abort()
{
    startClosing();
    link_->abort();
}

void DeviceConnection::startClosing()
{
    if (closing_)
        return;
    closingSinceMs_ = nowMs();
    // Set before onClosing runs, so that a callback calling send, refuse or close returns at once.
    closing_ = true;
    if (onClosing)
        onClosing(*this);
}

} // namespace kestrow::server

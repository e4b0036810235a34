/*
 * Plays a device's side of the signaling protocol over a plain WebSocket. A signal handler queues
 * incoming JSON objects, and next() takes them off in order of arrival, running the event loop
 * while the queue is empty; the other reading methods build on it. connectTo() has to come before
 * registerMessage(), which signs the nonce kept from the server's hello. Messages a test leaves
 * unread stay queued and turn up in later reads.
 */
#include "TestDevice.h"

#include "core/Clock.h"
#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrow::server::test {
namespace {

constexpr int waitMs = 5000;
const QString kT = QStringLiteral("t");

} // namespace

TestDevice::TestDevice(QString name, bool host)
    : TestDevice(DeviceIdentity::generate(), std::move(name), host)
{
}

TestDevice::TestDevice(const DeviceIdentity& identity, QString name, bool host)
    : name(std::move(name)), host(host), identity_(identity), socket_(std::make_unique<QWebSocket>())
{
    // Accepts messages of up to 512 KiB (512 × 1024 = 524,288 bytes).
    socket_->setMaxAllowedIncomingMessageSize(524'288);
    // The handler captures this, so the device must stay at its address for as long as the socket
    // lives.
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        // Text that is not a JSON object is dropped here, so next() never reports it.
        if (doc.isObject())
            inbox_.push_back(doc.object());
    });
}

// The first queued message must be the hello. Another message is consumed and gives false, as does
// a hello without a nonce.
bool TestDevice::connectTo(const QUrl& url)
{
    socket_->open(url);
    const auto hello = next();
    if (!hello || hello->value(kT).toString() != QLatin1String("hello"))
        return false;
    nonce_ = hello->value(QStringLiteral("nonce")).toString();
    return !nonce_.isEmpty();
}

void TestDevice::sendJson(const QJsonObject& message)
{
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void TestDevice::sendText(const QString& text)
{
    socket_->sendTextMessage(text);
    // Writes what it can at once rather than leaving it to the next turn of the event loop.
    socket_->flush();
}

// The signature covers the nonce's text as UTF-8, not a decoded form of it. The access key itself
// is not sent, only a hex HMAC keyed with it over the nonce and then the public key's base64 text,
// which ties the proof to this connection and this device.
QJsonObject TestDevice::registerMessage(const std::optional<QString>& accessKey) const
{
    QJsonObject m{
        {kT, QStringLiteral("register")},
        {QStringLiteral("pub"), pubText()},
        {QStringLiteral("name"), name},
        {QStringLiteral("host"), host},
        {QStringLiteral("sig"), QString::fromLatin1(identity_.sign(nonce_.toUtf8()).toBase64())},
    };
    // No value leaves "access" out, whereas an empty string still sends a proof, made with an
    // empty key.
    if (accessKey) {
        const QByteArray proof = crypto::hmac(accessKey->toUtf8(), {nonce_.toUtf8(), pubText().toUtf8()});
        m.insert(QStringLiteral("access"), crypto::hex(proof));
    }
    return m;
}

QJsonObject TestDevice::join(const QUrl& url, const std::optional<QString>& accessKey)
{
    if (!connectTo(url))
        return {};
    sendJson(registerMessage(accessKey));
    // Takes just one message; whatever follows the answer waits in the queue for the next read.
    return next().value_or(QJsonObject{});
}

std::optional<QJsonObject> TestDevice::next()
{
    if (inbox_.empty() && !QTest::qWaitFor([this] { return !inbox_.empty(); }, waitMs))
        return std::nullopt;
    QJsonObject m = inbox_.front();
    inbox_.pop_front();
    return m;
}

// A message of the wrong type is consumed too, so a later call does not see it again.
QJsonObject TestDevice::expect(const QString& t)
{
    const auto m = next();
    EXPECT_TRUE(m.has_value()) << "no message, expected " << t.toStdString();
    if (!m)
        return {};
    EXPECT_EQ(m->value(kT).toString(), t) << QJsonDocument(*m).toJson().toStdString();
    return m->value(kT).toString() == t ? *m : QJsonObject{};
}

// Relies on messages arriving in order: what the server sent before answering the ping is queued
// ahead of the pong. If five seconds pass without a message, the test fails and what was collected
// so far is returned.
std::vector<QJsonObject> TestDevice::drainUntilPong()
{
    sendJson(QJsonObject{{kT, QStringLiteral("ping")}});
    std::vector<QJsonObject> before;
    while (const auto m = next()) {
        if (m->value(kT).toString() == QLatin1String("pong"))
            return before;
        before.push_back(*m);
    }
    ADD_FAILURE() << "no pong";
    return before;
}

bool TestDevice::waitClosed()
{
    return QTest::qWaitFor([this] { return socket_->state() == QAbstractSocket::UnconnectedState; }, waitMs);
}

QJsonObject TestDevice::envelope(const QString& to, QJsonObject body) const
{
    // Replaces any "ts" the caller put in, and has to happen before the body is serialised, since
    // the signature covers the serialised text.
    body.insert(QStringLiteral("ts"), Clock::current().wallSeconds());
    const QByteArray bodyText = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // From device A to device B the signed bytes are the label followed by "A|B|" and the body
    // text. The body travels as that same string, not as nested JSON, so the receiver can check
    // the exact bytes without serialising them again.
    const QByteArray signedBytes =
        QByteArray(labels::envelope.data(), qsizetype(labels::envelope.size())) + id().toUtf8() + '|' + to.toUtf8()
        + '|' + bodyText;
    return QJsonObject{
        {kT, QStringLiteral("to")},
        {QStringLiteral("to"), to},
        {QStringLiteral("data"),
         QJsonObject{{QStringLiteral("body"), QString::fromUtf8(bodyText)},
                     {QStringLiteral("sig"), QString::fromLatin1(identity_.sign(signedBytes).toBase64())}}},
    };
}

// Without a "devices" array the list is empty; an entry without an id still adds an empty string,
// so positions match the message.
QStringList deviceIds(const QJsonObject& devicesMessage)
{
    QStringList ids;
    for (const QJsonValue entry : devicesMessage.value(QStringLiteral("devices")).toArray())
        ids << entry.toObject().value(QStringLiteral("id")).toString();
    return ids;
}

} // namespace kestrow::server::test

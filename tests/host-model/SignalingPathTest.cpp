// The model on the real signaling path: a scripted server relays signed bodies both ways.
#include "HostFixture.h"
#include "core/ProtocolLabels.h"
#include "core/Utf8.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace kestrow;
using namespace kestrow::test;

namespace {

QByteArray envelope(const QString& from, const QString& to, const QByteArray& body)
{
    return QByteArray(labels::envelope.data(), labels::envelope.size()) + from.toUtf8() + '|' + to.toUtf8() + '|' + body;
}

// Plays the signaling server for one client: registers it, relays bodies to it, and keeps what
// it sends to other devices.
class ScriptedServer {
public:
    ScriptedServer()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_,
                             [this](const QString& text) { received(QJsonDocument::fromJson(text.toUtf8()).object()); });
            sendJson({{QStringLiteral("t"), QStringLiteral("hello")}, {QStringLiteral("nonce"), QStringLiteral("n0nce")}});
        });
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()); }

    // Relays `body` from `viewer` to the client, signed for it and stamped with the clock's time.
    void relay(const DeviceIdentity& viewer, QJsonObject body)
    {
        body[QStringLiteral("ts")] = Clock::current().wallSeconds();
        const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
        const QByteArray sig = viewer.sign(envelope(viewer.id(), clientId, text));
        sendJson({{QStringLiteral("t"), QStringLiteral("from")},
                  {QStringLiteral("from"), viewer.id()},
                  {QStringLiteral("pub"), QString::fromLatin1(viewer.pub().toBase64())},
                  {QStringLiteral("data"), QJsonObject{{QStringLiteral("body"), QString::fromUtf8(text)},
                                                       {QStringLiteral("sig"), QString::fromLatin1(sig.toBase64())}}}});
    }

    // Spins the event loop until `done` holds or 10 s have passed.
    template <typename Done>
    bool waitUntil(Done done)
    {
        const QDeadlineTimer deadline(10'000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        return done();
    }

    bool registered = false;
    QString clientId;
    QByteArray clientPub;
    std::vector<QJsonObject> relayed; // "to" messages from the client

private:
    void sendJson(const QJsonObject& message)
    {
        socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    void received(const QJsonObject& message)
    {
        const QString t = message.value(QStringLiteral("t")).toString();
        if (t == QLatin1String("register")) {
            clientPub = decodeBase64(message.value(QStringLiteral("pub")).toString()).value_or(QByteArray());
            clientId = DeviceIdentity::id(clientPub);
            registered = true;
            sendJson({{QStringLiteral("t"), QStringLiteral("registered")}, {QStringLiteral("ice"), QJsonArray()},
                      {QStringLiteral("account"), QStringLiteral("test")}});
        } else if (t == QLatin1String("to")) {
            relayed.push_back(message);
        }
    }

    QWebSocketServer server_{QStringLiteral("scripted"), QWebSocketServer::NonSecureMode};
    QWebSocket* socket_ = nullptr;
};

class SignalingPath : public HostFixture {};

} // namespace

TEST_F(SignalingPath, SignedConnectIsAnsweredWithASignedChallenge)
{
    ScriptedServer server;
    host->sendHook = nullptr; // the real client this time
    host->setAllowControl(true);
    core->setServerURL(server.url());
    core->setAccessKey(QStringLiteral("0123456789abcdef0123"));
    core->connect();
    ASSERT_TRUE(server.waitUntil([&] { return core->signaling().state() == SignalingClient::State::online(); }));
    EXPECT_EQ(server.clientId, core->identity().id());

    Viewer viewer;
    server.relay(viewer.identity, QJsonObject{{QStringLiteral("t"), QStringLiteral("connect")},
                                              {QStringLiteral("sid"), QStringLiteral("e2e")},
                                              {QStringLiteral("name"), QStringLiteral("Field Laptop")},
                                              {QStringLiteral("caps"), QJsonArray{QStringLiteral("displays")}}});
    ASSERT_TRUE(server.waitUntil([&] { return !server.relayed.empty(); }));

    const QJsonObject to = server.relayed.front();
    EXPECT_EQ(to.value(QStringLiteral("to")).toString(), viewer.id());
    const QJsonObject data = to.value(QStringLiteral("data")).toObject();
    const QByteArray text = data.value(QStringLiteral("body")).toString().toUtf8();
    const auto sig = decodeBase64(data.value(QStringLiteral("sig")).toString());
    ASSERT_TRUE(sig);
    EXPECT_TRUE(DeviceIdentity::verify(server.clientPub, envelope(server.clientId, viewer.id(), text), *sig));

    const QJsonObject challenge = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(challenge.value(QStringLiteral("t")).toString(), QStringLiteral("challenge"));
    EXPECT_EQ(challenge.value(QStringLiteral("sid")).toString(), QStringLiteral("e2e"));
    EXPECT_EQ(challenge.value(QStringLiteral("name")).toString(), QStringLiteral("Studio Desk"));

    // The "auth" that follows comes the same way and opens the prompt.
    server.relay(viewer.identity, QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), QStringLiteral("e2e")}});
    ASSERT_TRUE(server.waitUntil([&] { return server.relayed.size() >= 2; }));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->name, QStringLiteral("Field Laptop (new device)"));
}

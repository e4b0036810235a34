// The model on the real signaling path: a scripted server relays signed bodies both ways.
#include "HostFixture.h"
#include "ScriptedSignalingServer.h"
#include "Waiting.h"
#include "core/ProtocolLabels.h"
#include "core/Utf8.h"

#include <QJsonDocument>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Runs the host model with the real signaling client against a scripted server, signatures
// included. A viewer's body is stamped, signed and wrapped as the server would relay it; the
// host's answers are picked out of what the server received and verified. Both directions sign the
// same layout, a label followed by sender id, receiver id and body separated by '|', so a
// signature holds for one sender, one receiver and one exact text. The host must be online before
// anything is sent, and the challenge must arrive before the auth.
QByteArray envelope(const QString& from, const QString& to, const QByteArray& body)
{
    return QByteArray(labels::envelope.data(), labels::envelope.size()) + from.toUtf8() + '|' + to.toUtf8() + '|' + body;
}

// A "from" message relaying `body` from `viewer` to device `to`, signed for it and stamped with
// the clock's time, as the server hands it on.
QJsonObject relayed(const DeviceIdentity& viewer, const QString& to, QJsonObject body)
{
    // Added before signing, so the time is covered by the signature.
    body[QStringLiteral("ts")] = Clock::current().wallSeconds();
    // Serialized once: these bytes are both signed and sent. The body travels as a string and not
    // as a nested object, because writing the JSON again could change the bytes and break the
    // signature.
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const QByteArray sig = viewer.sign(envelope(viewer.id(), to, text));
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("from")},
                       {QStringLiteral("from"), viewer.id()},
                       {QStringLiteral("pub"), QString::fromLatin1(viewer.pub().toBase64())},
                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("body"), QString::fromUtf8(text)},
                                                            {QStringLiteral("sig"), QString::fromLatin1(sig.toBase64())}}}};
}

// The "to" messages the client sent.
QList<QJsonObject> sentTo(const ScriptedSignalingServer& server)
{
    // Keeps the order of arrival, so the front is the host's first answer. Registrations and other
    // traffic are left out.
    QList<QJsonObject> to;
    for (const QJsonObject& message : server.received)
        if (message.value(QStringLiteral("t")) == QStringLiteral("to"))
            to.append(message);
    return to;
}

class SignalingPath : public HostFixture {};

} // namespace

TEST_F(SignalingPath, SignedConnectIsAnsweredWithASignedChallenge)
{
    ScriptedSignalingServer server;
    host->sendHook = nullptr; // the real client this time
    // Switched on before connecting, so that the registration already announces a host.
    host->setAllowControl(true);
    core->setServerURL(server.url());
    core->setAccessKey(QStringLiteral("0123456789abcdef0123"));
    core->connect();
    // The connection is made in the background; a message sent before it is online would have no
    // client to reach.
    ASSERT_TRUE(waitFor([&] { return core->signaling().state() == SignalingClient::State::online(); }));
    ASSERT_FALSE(server.registrations.isEmpty());
    EXPECT_EQ(server.registrations.front().value(QStringLiteral("host")), QJsonValue(true));
    const QString hostId = core->identity().id();
    const QByteArray hostPub = core->identity().pub();

    Viewer viewer;
    server.sendToAll(relayed(viewer.identity, hostId,
                             QJsonObject{{QStringLiteral("t"), QStringLiteral("connect")},
                                         {QStringLiteral("sid"), QStringLiteral("e2e")},
                                         {QStringLiteral("name"), QStringLiteral("Field Laptop")},
                                         {QStringLiteral("caps"), QJsonArray{QStringLiteral("displays")}}}));
    ASSERT_TRUE(waitFor([&] { return !sentTo(server).isEmpty(); }));

    const QJsonObject to = sentTo(server).front();
    EXPECT_EQ(to.value(QStringLiteral("to")).toString(), viewer.id());
    const QJsonObject data = to.value(QStringLiteral("data")).toObject();
    // Taken exactly as received, because the signature covers these bytes; parsing comes after the
    // check.
    const QByteArray text = data.value(QStringLiteral("body")).toString().toUtf8();
    const auto sig = decodeBase64(data.value(QStringLiteral("sig")).toString());
    ASSERT_TRUE(sig);
    // The ids are swapped compared with the viewer's message: here the host is the sender. The key
    // comes from the host's own identity and not from the reply.
    EXPECT_TRUE(DeviceIdentity::verify(hostPub, envelope(hostId, viewer.id(), text), *sig));

    const QJsonObject challenge = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(challenge.value(QStringLiteral("t")).toString(), QStringLiteral("challenge"));
    EXPECT_EQ(challenge.value(QStringLiteral("sid")).toString(), QStringLiteral("e2e"));
    EXPECT_EQ(challenge.value(QStringLiteral("name")).toString(), QStringLiteral("Studio Desk"));

    // The "auth" that follows comes the same way and opens the prompt.
    server.sendToAll(relayed(viewer.identity, hostId,
                             QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), QStringLiteral("e2e")}}));
    // The list still holds the challenge, so the answer to the auth is the second message.
    ASSERT_TRUE(waitFor([&] { return sentTo(server).size() >= 2; }));
    ASSERT_TRUE(prompt);
    // The name was given in the connect and kept with the pending request; the auth does not carry
    // it.
    EXPECT_EQ(prompt->name, QStringLiteral("Field Laptop (new device)"));
}

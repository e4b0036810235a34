// What the client sends and accepts on one connection: registration, lists, relayed messages,
// and frames it must shrug off.
#include "SignalingFixture.h"

#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kestrow::test {
namespace {

// Default Qt encoding: the standard alphabet with padding, the text form in which keys and
// signatures are compared and sent here.
QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// Rebuilds the text that a relayed message's signature covers: envelope label, sender id,
// addressee id and body, the last three separated by '|'. Because both ids are inside, a signature
// made for one addressee does not verify for another. The body must be the exact text that
// travels, not a parsed and rewritten copy.
QByteArray signedBytes(const QString& from, const QString& to, const QByteArray& body)
{
    // The length is passed along with the pointer, so the label does not have to end in a null
    // byte.
    return QByteArray(labels::envelope.data(), labels::envelope.size()) + from.toUtf8() + '|' + to.toUtf8() + '|'
        + body;
}

// Comparing the complete key list, rather than looking up single keys, also fails a message that
// carries a member too many.
QStringList sortedKeys(const QJsonObject& object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// Requires exactly one "register" on the connection and checks it against the nonce that
// connection last used. An empty access key means the "access" member must be absent, not merely
// empty. The ASSERT leaves only this helper, so a calling test carries on after it fails.
void expectRegistration(const ServerConnection& connection, const DeviceIdentity& identity, const QString& name,
                        bool host, const QString& accessKey)
{
    const auto registrations = connection.receivedOfType("register");
    ASSERT_EQ(registrations.size(), 1);
    const QJsonObject& r = registrations.front();
    const QString pubText = base64(identity.pub());
    EXPECT_EQ(r.value("pub").toString(), pubText);
    EXPECT_EQ(r.value("name").toString(), name);
    EXPECT_EQ(r.value("host"), QJsonValue(host));
    const auto sig = QByteArray::fromBase64(r.value("sig").toString().toLatin1());
    // The signature is over the bare UTF-8 bytes of the nonce, with no label in front.
    EXPECT_TRUE(DeviceIdentity::verify(identity.pub(), connection.nonce.toUtf8(), sig));
    if (accessKey.isEmpty()) {
        EXPECT_EQ(sortedKeys(r), QStringList({"host", "name", "pub", "sig", "t"}));
    } else {
        // The access key is the HMAC key; the message is the nonce followed directly by the Base64
        // text of the public key, not by its raw bytes.
        const QString expected = crypto::hex(crypto::hmac(accessKey.toUtf8(), {(connection.nonce + pubText).toUtf8()}));
        // 64 hex digits are 32 bytes. This keeps an empty or shortened digest from passing by
        // matching an equally bad one in the message.
        EXPECT_EQ(expected.size(), 64);
        EXPECT_EQ(r.value("access").toString(), expected);
    }
}

TEST_F(SignalingTest, RegistersWithTheSignedNonceAndNoAccessProofWithoutAKey)
{
    startOnline();
    expectRegistration(server.last(), identity, client->name(), false, {});
    EXPECT_EQ(client->account(), "acme");
    // Comparing the whole list also rules out a repeated or additional state report on the way
    // online.
    EXPECT_EQ(probe.states, (std::vector{State::connecting(), State::online()}));
}

TEST_F(SignalingTest, RegistersWithAnAccessProofWhenThereIsAKey)
{
    // Name and key both hold non-ASCII characters: the key is 8 characters but 10 bytes in UTF-8,
    // so an encoding other than UTF-8 would change the HMAC and fail the comparison.
    client->setName("Büro");
    startOnline("key-✓-42");
    expectRegistration(server.last(), identity, "Büro", false, "key-✓-42");
}

TEST_F(SignalingTest, HelloWithoutAStringNonceIsNotAnswered)
{
    // Has to be set before the client connects, so that the hellos sent by hand below are the only
    // ones.
    server.sendsHello = false;
    start();
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    ServerConnection& connection = server.last();
    connection.send({{"t", "hello"}});
    connection.send({{"t", "hello"}, {"nonce", 7}});
    // Both bad hellos are handled before the good one goes out. The check for exactly one
    // registration at the end then also proves that neither of them was answered.
    clientCaughtUp(connection);
    connection.sendHello("late-nonce");
    ASSERT_TRUE(reaches(State::online()));
    expectRegistration(connection, identity, client->name(), false, {});
}

// The device key signs the nonce text itself: a server must not get it to sign, as a "nonce", the
// bytes of a relayed message or of an account request, which would pass the receiver's checks.
TEST_F(SignalingTest, HelloWhoseNonceIsAnotherSignedTextIsNotAnswered)
{
    server.sendsHello = false;
    start();
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    ServerConnection& connection = server.last();
    const QString victim = DeviceIdentity::generate().id();
    // A current timestamp makes the forged body pass the receiver's age check, so its signature
    // would be the only thing missing.
    const QByteArray ts = QByteArray::number(time.clock.wallSeconds(), 'f', 3);
    const QString forged = QString::fromUtf8(signedBytes(identity.id(), victim, "{\"t\":\"answer\",\"ts\":" + ts + "}"));
    auto label = [](std::string_view text) { return QString::fromLatin1(text.data(), qsizetype(text.size())); };
    const QStringList nonces{forged, label(labels::enroll) + "ann@example.org|1800000000",
                             label(labels::unenroll) + "1800000000"};
    for (const QString& nonce : nonces) {
        SCOPED_TRACE(nonce.toStdString());
        connection.sendHello(nonce);
        clientCaughtUp(connection);
        // Both waits are needed: the first lets the client handle the hello, the second lets the
        // server read whatever the client sent in return. Without the second, a registration still
        // in transit would look like silence.
        serverCaughtUp(connection);
        EXPECT_TRUE(connection.receivedOfType("register").isEmpty());
    }
    // A nonce that merely contains such text somewhere else is an ordinary nonce.
    connection.sendHello("n-" + forged);
    ASSERT_TRUE(reaches(State::online()));
    expectRegistration(connection, identity, client->name(), false, {});
}

TEST_F(SignalingTest, KeepsOnlyWellFormedIceEntries)
{
    // Replaced before connecting, because the first ICE list is taken from this message.
    server.registeredMessage = QJsonObject{
        {"t", "registered"},
        {"account", 12},
        {"ice", QJsonArray{
                    QJsonObject{{"urls", QJsonArray{"stun:a.test:3478", "stun:b.test:3478"}}},
                    QJsonObject{{"username", "no-urls"}, {"credential", "x"}},
                    QJsonObject{{"urls", QJsonArray{"turn:t.test:3478"}}, {"username", 5}, {"credential", "secret"}},
                    QJsonObject{{"urls", "turn:not-a-list"}},
                    QJsonObject{{"urls", QJsonArray{"turn:c.test", 9}}},
                    "not an object",
                    QJsonObject{{"urls", QJsonArray{"turns:d.test:5349"}}, {"username", "u"}, {"credential", "c"}},
                }},
    };
    startOnline();
    // Three of the seven entries remain. A missing "urls", one that is not a list, or a list with
    // a non-string in it costs the whole entry; a "username" of the wrong type is left unset while
    // the entry and its credential stay.
    const QList<IceServerInfo> expected{
        {{"stun:a.test:3478", "stun:b.test:3478"}, std::nullopt, std::nullopt},
        {{"turn:t.test:3478"}, std::nullopt, QString("secret")},
        {{"turns:d.test:5349"}, QString("u"), QString("c")},
    };
    EXPECT_EQ(client->ice(), expected);
    EXPECT_EQ(client->account(), ""); // not a string

    ServerConnection& connection = server.last();
    // A later "ice" message replaces the list; nothing from the registration is kept.
    connection.send({{"t", "ice"}, {"ice", QJsonArray{QJsonObject{{"urls", QJsonArray{"stun:new.test"}}}}}});
    clientCaughtUp(connection);
    EXPECT_EQ(client->ice(), (QList<IceServerInfo>{{{"stun:new.test"}, std::nullopt, std::nullopt}}));

    // A value that is not an array empties the list instead of leaving the previous one in place.
    connection.send({{"t", "ice"}, {"ice", "garbage"}});
    clientCaughtUp(connection);
    EXPECT_TRUE(client->ice().isEmpty());
}

TEST_F(SignalingTest, AsksForIceAndTheListWithBareMessages)
{
    startOnline();
    ServerConnection& connection = server.last();
    client->refreshIce();
    client->requestList();
    // Three, because the registration is the first message received; the two requests follow at
    // index 1 and 2 in call order.
    ASSERT_TRUE(eventually([&] { return connection.received.size() == 3; }));
    EXPECT_EQ(connection.received.at(1), QJsonObject({{"t", "ice"}}));
    EXPECT_EQ(connection.received.at(2), QJsonObject({{"t", "list"}}));
}

TEST_F(SignalingTest, DeviceListDropsForgedAndOwnEntriesAndKeepsOrder)
{
    startOnline();
    const auto a = DeviceIdentity::generate();
    const auto b = DeviceIdentity::generate();
    const auto c = DeviceIdentity::generate();
    // The name is a QJsonValue so that a case can put a number where a string belongs.
    auto entry = [](const QString& id, const QJsonValue& name, const QString& pub) {
        return QJsonObject{{"id", id}, {"name", name}, {"pub", pub}};
    };
    // Two of the seven entries survive. Device a appears three times in unusable form before its
    // valid entry, which shows that a rejected entry does not block a later one with the same id.
    // Bee stays ahead of Ay, as sent.
    const QJsonArray list{
        entry(b.id(), "Bee", base64(b.pub())),
        entry(c.id(), "Forged", base64(a.pub())), // id is not its key's
        entry(identity.id(), "Me", base64(identity.pub())),
        entry(a.id(), 3, base64(a.pub())),
        entry(a.id(), "Bad key", "!!not base64!!"),
        QJsonObject{{"id", a.id()}, {"pub", base64(a.pub())}},
        entry(a.id(), "Ay", base64(a.pub())),
    };
    ServerConnection& connection = server.last();
    connection.send({{"t", "devices"}, {"devices", list}});
    clientCaughtUp(connection);
    const QList<DeviceInfo> expected{{b.id(), "Bee", b.pub()}, {a.id(), "Ay", a.pub()}};
    EXPECT_EQ(client->devices(), expected);
    ASSERT_EQ(probe.deviceLists.size(), 1u);
    EXPECT_EQ(probe.deviceLists.back(), expected);

    // The same list again, and then a malformed one, are both reported.
    connection.send({{"t", "devices"}, {"devices", list}});
    // An object in place of the array counts as an empty list, so it clears the known devices and
    // is reported as such.
    connection.send({{"t", "devices"}, {"devices", QJsonObject{}}});
    clientCaughtUp(connection);
    ASSERT_EQ(probe.deviceLists.size(), 3u);
    EXPECT_EQ(probe.deviceLists.at(1), expected);
    EXPECT_TRUE(probe.deviceLists.at(2).isEmpty());
    EXPECT_TRUE(client->devices().isEmpty());
}

// ---- Relayed messages

struct FromCase {
    std::string what;
    QJsonObject message;
    // False also means that exactly one drop line is expected in the log.
    bool delivered;
};

TEST_F(SignalingTest, VerifiesEveryRelayedMessageBeforeDeliveringIt)
{
    startOnline();
    ServerConnection& connection = server.last();
    const auto sender = DeviceIdentity::generate();
    const auto stranger = DeviceIdentity::generate();
    const double now = time.clock.wallSeconds();
    const QString me = identity.id();

    // Built as text because the signature covers exact bytes. The ts member is pasted in with its
    // leading comma, so an empty string gives a body without a timestamp.
    auto body = [](const QString& tsMember) { return QByteArray("{\"t\":\"connect\",\"sid\":\"s-1\"" + tsMember.toUtf8() + "}"); };
    // Offsets are relative to a single reading of the test clock, and the cases at the edge of the
    // time window rely on that clock standing still during the loop.
    auto at = [&](double offset) { return body(",\"ts\":" + QString::number(now + offset, 'f', 3)); };
    auto from = [](const QJsonValue& fromId, const QJsonValue& pub, const QJsonValue& data) {
        return QJsonObject{{"t", "from"}, {"from", fromId}, {"pub", pub}, {"data", data}};
    };
    auto data = [](const QByteArray& bodyText, const QByteArray& sig) {
        return QJsonObject{{"body", QString::fromUtf8(bodyText)}, {"sig", base64(sig)}};
    };
    // A message as a sender would send it: `signer` signs `bodyText` for `to` under the id `claimed`.
    auto relayed = [&](const DeviceIdentity& signer, const QString& claimed, const QString& to, const QByteArray& bodyText) {
        // The "pub" sent is that of `sender` whoever signs. Passing `stranger` as signer therefore
        // gives a signature by the wrong key, while passing the stranger's id as `claimed` gives a
        // valid signature under an id that does not belong to the key.
        return from(claimed, base64(sender.pub()), data(bodyText, signer.sign(signedBytes(claimed, to, bodyText))));
    };
    auto good = [&](const QByteArray& bodyText) { return relayed(sender, sender.id(), me, bodyText); };

    QJsonObject changed = good(at(0));
    const QByteArray validSig = sender.sign(signedBytes(sender.id(), me, at(0)));
    // The signature is a real one for the "s-1" body, so only the swapped text can cause the
    // rejection.
    changed["data"] = data(at(0).replace("s-1", "s-2"), validSig);
    QJsonObject badSig = good(at(0));
    badSig["data"] = QJsonObject{{"body", QString::fromUtf8(at(0))}, {"sig", "*not base64*"}};

    // The time window is open at both ends: a timestamp 119.9 s old passes, one exactly 120 s old
    // or 120 s ahead does not.
    const std::vector<FromCase> cases{
        {"signed for this device", good(at(0)), true},
        {"keys in another order, odd spacing", good("{ \"ts\" : " + QByteArray::number(now, 'f', 3) + ", \"t\":\"connect\" ,\"sid\":\"s-1\"}"), true},
        {"ts 119 s in the past", good(at(-119)), true},
        {"ts 119 s in the future", good(at(119)), true},
        {"ts 119.9 s in the past", good(at(-119.9)), true},
        {"ts 120 s in the past", good(at(-120)), false},
        {"ts 120 s in the future", good(at(120)), false},
        {"no ts", good(body("")), false},
        {"ts as a string", good(body(",\"ts\":\"" + QString::number(now, 'f', 3) + "\"")), false},
        {"from is not the key's id", relayed(sender, stranger.id(), me, at(0)), false},
        {"signed for another device", relayed(sender, sender.id(), stranger.id(), at(0)), false},
        {"signed by another key", relayed(stranger, sender.id(), me, at(0)), false},
        {"body changed after signing", changed, false},
        {"body is not an object", good("[1,2]"), false},
        {"body is not JSON", good("connect please"), false},
        {"signature is not Base64", badSig, false},
        {"pub is not Base64", from(sender.id(), "%%%", data(at(0), {})), false},
        {"from is not a string", from(17, base64(sender.pub()), data(at(0), {})), false},
        {"data is missing", QJsonObject{{"t", "from"}, {"from", sender.id()}, {"pub", base64(sender.pub())}}, false},
        {"body is not a string", from(sender.id(), base64(sender.pub()), QJsonObject{{"body", 1}, {"sig", ""}}), false},
    };

    const QString dropLine = QStringLiteral("signaling: dropped a message that failed verification");
    const auto sentByClient = connection.received.size();
    for (const FromCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto messagesBefore = probe.messages.size();
        // Counted as a difference, because other tests in this process may have added the same
        // line to the log before.
        const int dropsBefore = logLines(dropLine);
        connection.send(c.message);
        clientCaughtUp(connection);
        if (c.delivered) {
            ASSERT_EQ(probe.messages.size(), messagesBefore + 1);
            const auto& m = probe.messages.back();
            EXPECT_EQ(m.from, sender.id());
            EXPECT_EQ(m.pub, sender.pub());
            const QByteArray sent = c.message["data"].toObject()["body"].toString().toUtf8();
            // The delivered body is the parsed form of the text that was signed, with its
            // timestamp left in.
            EXPECT_EQ(m.body, QJsonDocument::fromJson(sent).object());
            EXPECT_TRUE(m.body.contains("ts"));
            EXPECT_EQ(logLines(dropLine), dropsBefore);
        } else {
            EXPECT_EQ(probe.messages.size(), messagesBefore);
            EXPECT_EQ(logLines(dropLine), dropsBefore + 1);
        }
    }
    // Rejections are silent towards the server and leave the connection alone.
    EXPECT_EQ(connection.received.size(), sentByClient);
    EXPECT_EQ(client->state(), State::online());
}

TEST_F(SignalingTest, SendSealsTheBodyForTheAddressee)
{
    startOnline();
    ServerConnection& connection = server.last();
    const auto peer = DeviceIdentity::generate();
    // Moves the clock after connecting, so a timestamp remembered from the start would not match
    // below.
    advance(1234ms);
    // The caller's own "ts" must be overwritten, and the typographic characters must come through
    // UTF-8 intact.
    client->send(peer.id(), {{"t", "offer"}, {"sdp", "v=0 “quoted” − …"}, {"ts", "the caller's"}});
    ASSERT_TRUE(eventually([&] { return !connection.receivedOfType("to").isEmpty(); }));

    const QJsonObject to = connection.receivedOfType("to").front();
    EXPECT_EQ(sortedKeys(to), QStringList({"data", "t", "to"}));
    EXPECT_EQ(to.value("to").toString(), peer.id());
    const QJsonObject data = to.value("data").toObject();
    EXPECT_EQ(sortedKeys(data), QStringList({"body", "sig"}));
    const QByteArray bodyText = data.value("body").toString().toUtf8();
    const QJsonObject body = QJsonDocument::fromJson(bodyText).object();
    EXPECT_EQ(body.value("ts"), QJsonValue(time.clock.wallSeconds()));
    EXPECT_EQ(body.value("sdp").toString(), "v=0 “quoted” − …");
    EXPECT_FALSE(bodyText.contains('\n')); // compact
    const auto sig = QByteArray::fromBase64(data.value("sig").toString().toLatin1());
    // Verified over the body text as received; parsing and writing it again could change the bytes
    // and break the signature.
    EXPECT_TRUE(DeviceIdentity::verify(identity.pub(), signedBytes(identity.id(), peer.id(), bodyText), sig));

    // The scripted server has nobody by that id connected.
    ASSERT_TRUE(eventually([&] { return probe.unreachable.contains(peer.id()); }));
}

TEST_F(SignalingTest, TwoClientsTalkThroughTheServer)
{
    startOnline();
    const auto otherIdentity = DeviceIdentity::generate();
    SignalingClient other(otherIdentity, "Other", std::make_unique<SimulatedPath>());
    ClientProbe otherProbe;
    otherProbe.attach(other);
    other.start(server.url(), {});
    // The addressee has to be registered first, otherwise the server would report it as
    // unreachable instead of relaying.
    ASSERT_TRUE(eventually([&] { return other.state() == State::online(); }));

    client->send(otherIdentity.id(), {{"t", "connect"}, {"sid", "abc"}});
    ASSERT_TRUE(eventually([&] { return !otherProbe.messages.empty(); }));
    const auto& m = otherProbe.messages.front();
    EXPECT_EQ(m.from, identity.id());
    EXPECT_EQ(m.pub, identity.pub());
    EXPECT_EQ(m.body.value("sid").toString(), "abc");
    EXPECT_EQ(m.body.value("ts"), QJsonValue(time.clock.wallSeconds()));
}

// Covers a client that was never started and one that was stopped: in both, calls that would send
// something neither open a connection nor change the state.
TEST_F(SignalingTest, NothingIsSentOrReportedWithoutAConnection)
{
    client->send(identity.id(), {{"t", "connect"}});
    client->refreshIce();
    client->requestList();
    client->setIsHost(true);
    EXPECT_TRUE(probe.states.empty());
    EXPECT_EQ(server.connectionCount(), 0);

    startOnline();
    ServerConnection& connection = server.last();
    client->stop();
    ASSERT_TRUE(eventually([&] { return connection.ended; }));
    // Taken after stop(), whose own state report is allowed; only the calls that follow must add
    // nothing.
    const auto states = probe.states;
    client->send(identity.id(), {{"t", "connect"}});
    client->refreshIce();
    client->setIsHost(false);
    EXPECT_EQ(probe.states, states);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_TRUE(connection.receivedOfType("to").isEmpty());
    EXPECT_TRUE(probe.messages.empty());
}

// ---- Frames the client must survive

TEST_F(SignalingTest, IgnoresMalformedFramesWithoutHarm)
{
    startOnline();
    ServerConnection& connection = server.last();
    const QString dropLine = QStringLiteral("signaling: dropped a message that failed verification");
    const int drops = logLines(dropLine);
    // Most of these frames carry a "to" that would show up in the probe's unreachable list if the
    // client accepted them, which is how a wrongly handled frame is noticed.
    connection.sendText("not json at all");
    connection.sendText("[{\"t\":\"unreachable\",\"to\":\"in-an-array\"}]");
    connection.sendText("\"a string\"");
    connection.sendText("{\"t\":\"unreachable\",\"to\":\"truncated\"");
    connection.send({{"to", "no-type"}});
    connection.send({{"t", 5}, {"to", "numeric-type"}});
    connection.send({{"t", "somethingNew"}, {"to", "unknown-type"}});
    connection.send({{"t", "unreachable"}, {"to", 99}});
    // Valid JSON of a known type, refused only because it arrives as a binary frame.
    connection.sendBinary(R"({"t":"unreachable","to":"binary"})");
    // The length is given explicitly because the second byte is zero and would otherwise end the
    // data after one byte.
    connection.sendBinary(QByteArray("\xff\x00\x01", 3));
    clientCaughtUp(connection);

    EXPECT_EQ(probe.unreachable.size(), 1); // only the barrier itself
    EXPECT_EQ(client->state(), State::online());
    // Malformed frames are ignored without a log line; the drop line is kept for relayed messages
    // that fail verification.
    EXPECT_EQ(logLines(dropLine), drops);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(connection.receivedOfType("register").size(), 1);
}

TEST_F(SignalingTest, AMessageOverTheLimitDropsTheConnection)
{
    startOnline();
    ServerConnection& connection = server.last();
    const QString frame = QStringLiteral("{\"t\":\"pad\",\"p\":\"\"}");
    const auto padded = [&](qsizetype size) {
        // Inserts the filler between the quotes of "p", two characters before the end, so the
        // frame stays valid JSON. The frame is 18 characters, so a size of 524,288 takes 524,270
        // of filler.
        return QString(frame).insert(frame.size() - 2, QString(size - frame.size(), u'x'));
    };
    // The filler is ASCII, so characters and bytes agree; the limit under test is in bytes.
    ASSERT_EQ(padded(524'288).toUtf8().size(), 524'288);

    connection.sendText(padded(524'288)); // exactly the limit: fine
    clientCaughtUp(connection);
    EXPECT_EQ(client->state(), State::online());

    connection.sendText(padded(524'289));
    // One byte over the limit is enough to lose the connection.
    ASSERT_TRUE(reaches(State::offline()));
    EXPECT_EQ(server.connectionCount(), 1);
    // The reconnect is due after exactly 1000 ms of test time: nothing happens at 999, and the
    // next millisecond starts it.
    advance(999ms);
    EXPECT_EQ(client->state(), State::offline());
    advance(1ms);
    EXPECT_EQ(client->state(), State::connecting());
    ASSERT_TRUE(reaches(State::online()));
    EXPECT_EQ(server.connectionCount(), 2);
}

} // namespace
} // namespace kestrow::test

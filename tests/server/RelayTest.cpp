// Device lists, relaying between devices of an account, and the small requests.
#include "ServerFixture.h"

#include "core/ProtocolLabels.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kestrow::server::test {
namespace {

class RelayTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        createAccount(QStringLiteral("Acme"));
        acme = accessKey(QStringLiteral("Acme"));
        createAccount(QStringLiteral("Other"));
        other = accessKey(QStringLiteral("Other"));
    }

    void join(TestDevice& device, const QString& key)
    {
        ASSERT_EQ(device.join(wsUrl(), key).value("t").toString(), "registered");
    }

    QString acme, other;
};

TEST_F(RelayTest, DeviceListsFollowJoinLeaveAndSet)
{
    TestDevice a(QStringLiteral("A")), b(QStringLiteral("B"), false), c(QStringLiteral("C")),
        x(QStringLiteral("X"));
    join(a, acme);
    EXPECT_EQ(deviceIds(a.expect("devices")), QStringList());

    // A viewer joining changes nobody's list of hosts: only it gets one.
    join(b, acme);
    EXPECT_EQ(deviceIds(b.expect("devices")), QStringList{a.id()});
    EXPECT_TRUE(a.drainUntilPong().empty());

    // A host of another account is never listed here.
    join(x, other);
    EXPECT_EQ(deviceIds(x.expect("devices")), QStringList());

    join(c, acme);
    const QJsonObject cList = c.expect("devices");
    EXPECT_EQ(deviceIds(cList), QStringList{a.id()});
    const QJsonObject entry = cList.value("devices").toArray()[0].toObject();
    EXPECT_EQ(entry.value("name").toString(), "A");
    EXPECT_EQ(entry.value("pub").toString(), a.pubText());
    EXPECT_EQ(deviceIds(a.expect("devices")), QStringList{c.id()});
    EXPECT_EQ(deviceIds(b.expect("devices")), (QStringList{a.id(), c.id()}));
    EXPECT_TRUE(x.drainUntilPong().empty());

    // B starts accepting sessions: the others see it, in the order the devices joined.
    b.sendJson(QJsonObject{{"t", "set"}, {"host", true}});
    EXPECT_EQ(deviceIds(a.expect("devices")), (QStringList{b.id(), c.id()}));
    EXPECT_EQ(deviceIds(c.expect("devices")), (QStringList{a.id(), b.id()}));
    EXPECT_TRUE(b.drainUntilPong().empty());
    // Setting the same value again changes nothing.
    b.sendJson(QJsonObject{{"t", "set"}, {"host", true}});
    EXPECT_TRUE(a.drainUntilPong().empty());

    // A host leaves.
    c.socket().close();
    EXPECT_EQ(deviceIds(a.expect("devices")), QStringList{b.id()});
    EXPECT_EQ(deviceIds(b.expect("devices")), QStringList{a.id()});

    // "list" asks for the current list.
    a.sendJson(QJsonObject{{"t", "list"}});
    EXPECT_EQ(deviceIds(a.expect("devices")), QStringList{b.id()});
}

TEST_F(RelayTest, ToIsRelayedAsFromWithinTheAccountOnly)
{
    TestDevice a(QStringLiteral("A")), b(QStringLiteral("B")), x(QStringLiteral("X"));
    join(a, acme);
    join(b, acme);
    join(x, other);
    a.drainUntilPong();
    b.drainUntilPong();
    x.drainUntilPong();

    const QJsonObject to = a.envelope(b.id(), QJsonObject{{"t", "connect"}, {"session", "s1"}});
    a.sendJson(to);
    const QJsonObject from = b.expect("from");
    EXPECT_EQ(from.value("from").toString(), a.id());
    EXPECT_EQ(from.value("pub").toString(), a.pubText());
    EXPECT_EQ(from.value("data").toObject(), to.value("data").toObject());
    // The receiver's check: signed by A's key for B, over the exact body text.
    const QJsonObject data = from.value("data").toObject();
    const QByteArray signedBytes = QByteArray(labels::envelope.data(), qsizetype(labels::envelope.size()))
        + a.id().toUtf8() + '|' + b.id().toUtf8() + '|' + data.value("body").toString().toUtf8();
    EXPECT_TRUE(DeviceIdentity::verify(a.identity().pub(), signedBytes,
                                       QByteArray::fromBase64(data.value("sig").toString().toLatin1())));

    // Another account's device is unreachable, even though it is online; so is an unknown id.
    a.sendJson(a.envelope(x.id(), QJsonObject{{"t", "connect"}}));
    EXPECT_EQ(a.expect("unreachable").value("to").toString(), x.id());
    EXPECT_TRUE(x.drainUntilPong().empty());
    x.sendJson(x.envelope(a.id(), QJsonObject{{"t", "connect"}}));
    EXPECT_EQ(x.expect("unreachable").value("to").toString(), a.id());
    a.sendJson(a.envelope(QStringLiteral("0123456789abcdef"), QJsonObject{{"t", "connect"}}));
    EXPECT_EQ(a.expect("unreachable").value("to").toString(), "0123456789abcdef");

    // Once B has gone, it is unreachable too.
    b.socket().close();
    EXPECT_EQ(deviceIds(a.expect("devices")), QStringList()); // B's leaving has been handled
    a.sendJson(a.envelope(b.id(), QJsonObject{{"t", "connect"}}));
    EXPECT_EQ(a.expect("unreachable").value("to").toString(), b.id());
}

TEST_F(RelayTest, AnswersPingIceAndIgnoresTheUnknown)
{
    TestDevice a;
    join(a, acme);
    a.expect("devices");
    a.sendJson(QJsonObject{{"t", "ping"}});
    a.expect("pong");
    a.sendJson(QJsonObject{{"t", "ice"}});
    const QJsonArray ice = a.expect("ice").value("ice").toArray();
    ASSERT_EQ(ice.size(), 2);
    EXPECT_TRUE(ice[1].toObject().value("username").toString().endsWith(":" + a.id()));
    // Unknown types, a second "register" and malformed members are ignored.
    a.sendJson(QJsonObject{{"t", "dance"}});
    a.sendJson(a.registerMessage(acme));
    a.sendJson(QJsonObject{{"t", "to"}, {"to", 5}, {"data", QJsonObject{}}});
    a.sendJson(QJsonObject{{"t", "set"}, {"host", "yes"}});
    EXPECT_TRUE(a.drainUntilPong().empty());
}

TEST_F(RelayTest, ANewConnectionOfADeviceReplacesItsOldOne)
{
    TestDevice a(QStringLiteral("A")), b(QStringLiteral("B"));
    join(a, acme);
    join(b, acme);
    a.drainUntilPong();
    b.drainUntilPong();

    // The same identity connects again while its old connection still looks alive.
    TestDevice again(a.identity(), QStringLiteral("A again"));
    join(again, acme);
    EXPECT_TRUE(a.waitClosed());
    const QJsonObject list = b.expect("devices");
    EXPECT_EQ(deviceIds(list), QStringList{a.id()});
    EXPECT_EQ(list.value("devices").toArray()[0].toObject().value("name").toString(), "A again");
    EXPECT_TRUE(b.drainUntilPong().empty());

    b.sendJson(b.envelope(a.id(), QJsonObject{{"t", "connect"}}));
    EXPECT_EQ(again.expect("devices").value("t").toString(), "devices"); // its own list first
    EXPECT_EQ(again.expect("from").value("from").toString(), b.id());
    EXPECT_TRUE(adminStore->device(a.id())->online);
}

TEST_F(RelayTest, ADeviceBackInAnotherAccountLeavesTheOldAccountsLists)
{
    TestDevice a(QStringLiteral("A")), b(QStringLiteral("B"));
    join(a, acme);
    join(b, acme);
    a.drainUntilPong();
    b.drainUntilPong();

    // A comes back with the other account's key while its old connection still looks alive.
    TestDevice again(a.identity(), QStringLiteral("A elsewhere"));
    join(again, other);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(deviceIds(b.expect("devices")), QStringList());
    EXPECT_TRUE(b.drainUntilPong().empty());
    EXPECT_EQ(deviceIds(again.expect("devices")), QStringList());
}

} // namespace
} // namespace kestrow::server::test

// The project's own signaling client against the real server: the two halves of one protocol.
#include "ServerFixture.h"

#include "signaling/SignalingClient.h"

#include <QTest>

namespace kestrow::server::test {
namespace {

using Kind = SignalingClient::State::Kind;

// Owning the client through a pointer keeps it at one address while a Device is returned by value
// from join(). The operators forward to the client, so host->state() asks the client while
// host.id() asks the identity.
struct Device {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::unique_ptr<SignalingClient> client;
    SignalingClient* operator->() const { return client.get(); }
    SignalingClient& operator*() const { return *client; }
    QString id() const { return identity.id(); }
};

class WithClients : public ServerFixture {
protected:
    // Runs the event loop until the client is online, for at most ten seconds. A time-out marks
    // the test as failed but still returns the device, so the caller goes on with a client that is
    // not online.
    Device join(const QString& name, const QString& key, bool host = true)
    {
        Device device;
        device.client = std::make_unique<SignalingClient>(device.identity, name);
        // Set before start(), so the registration itself already carries the flag.
        device->setIsHost(host);
        device->start(wsUrl(), key);
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a Device.
        EXPECT_TRUE(QTest::qWaitFor([&] { return device->state().kind() == Kind::online; }, 10000)) << name.toStdString();
        return device;
    }

    static QStringList names(const SignalingClient& client)
    {
        QStringList list;
        for (const auto& device : client.devices())
            list << device.name;
        return list;
    }
};

} // namespace

TEST_F(WithClients, DevicesSeeEachOtherAndExchangeVerifiedMessages)
{
    createAccount(QStringLiteral("Studio B"));
    createAccount(QStringLiteral("Other"));
    const QString key = accessKey(QStringLiteral("Studio B"));
    auto host = join(QStringLiteral("Host"), key);
    auto viewer = join(QStringLiteral("Viewer"), key, false);
    auto stranger = join(QStringLiteral("Stranger"), accessKey(QStringLiteral("Other")));
    // The key alone selects the account: nothing else given to join() names it.
    EXPECT_EQ(host->account(), QStringLiteral("Studio B"));

    // Only devices of the same account that accept sessions are listed, never oneself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return names(*viewer) == QStringList{QStringLiteral("Host")}; }, 5000))
        << names(*viewer).join(',').toStdString();
    // The viewer joined with host = false and the stranger belongs to another account, which
    // leaves the host nothing to list.
    EXPECT_TRUE(names(*host).isEmpty());
    // The stranger does accept sessions, but it is the only device of "Other".
    EXPECT_TRUE(names(*stranger).isEmpty());

    std::vector<std::pair<QString, QJsonObject>> atHost, atViewer, atStranger;
    host->onMessage = [&](const QString& from, const QByteArray&, const QJsonObject& body) { atHost.push_back({from, body}); };
    viewer->onMessage = [&](const QString& from, const QByteArray&, const QJsonObject& body) { atViewer.push_back({from, body}); };
    stranger->onMessage = [&](const QString& from, const QByteArray&, const QJsonObject& body) { atStranger.push_back({from, body}); };
    QStringList unreachable;
    viewer->onUnreachable = [&](const QString& id) { unreachable << id; };

    viewer->send(host.id(), QJsonObject{{"t", "connect"}, {"sid", "s1"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atHost.size() == 1; }, 5000));
    EXPECT_EQ(atHost[0].first, viewer.id());
    EXPECT_EQ(atHost[0].second.value(QLatin1String("sid")).toString(), QStringLiteral("s1"));
    // The body was sent with only "t" and "sid", so the numeric "ts" was added on the way here.
    EXPECT_TRUE(atHost[0].second.value(QLatin1String("ts")).isDouble());

    // The viewer is absent from the host's list, yet it can be addressed by its id: being listed
    // is no condition for being reached.
    host->send(viewer.id(), QJsonObject{{"t", "challenge"}, {"sid", "s1"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atViewer.size() == 1; }, 5000));

    // Across accounts nothing is relayed: the sender hears "unreachable".
    viewer->send(stranger.id(), QJsonObject{{"t", "connect"}, {"sid", "s2"}});
    // Waiting for the answer first means the server has dealt with the message by the time
    // atStranger is checked for being empty.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !unreachable.isEmpty(); }, 5000));
    EXPECT_EQ(unreachable.first(), stranger.id());
    EXPECT_TRUE(atStranger.empty());

    // A host that stops accepting sessions leaves the others' lists.
    host->setIsHost(false);
    // The test calls nothing on the viewer here; its list has to empty while the event loop runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return names(*viewer).isEmpty(); }, 5000));
} // namespace kestrow::server::test

TEST_F(WithClients, RefusalsReachTheClientAsItsStates)
{
    createAccount(QStringLiteral("Paused"));
    const QString key = accessKey(QStringLiteral("Paused"));
    // The key stays that of an existing account, which is what separates this case from an unknown
    // key: "account-suspended" rather than "bad-access-key".
    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Paused"), true));

    struct Case { QString key; const char* code; };
    const Case cases[] = {
        {QString(), "not-signed-in"},
        {QStringLiteral("0123456789abcdef-not-a-key"), "bad-access-key"},
        {key, "account-suspended"},
    };
    for (const auto& c : cases) {
        // A new client and identity for each case, so no state or refusal carries over from the
        // one before.
        SignalingClient client(DeviceIdentity::generate(), QStringLiteral("x"));
        client.start(wsUrl(), c.key);
        // Waits for any refusal and compares the code afterwards, so a wrong code shows up as a
        // mismatch at once and not as a ten-second time-out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.state().kind() == Kind::refused; }, 10000)) << c.code;
        EXPECT_EQ(client.state().code(), QLatin1String(c.code));
    }
} // namespace kestrow::server::test
} // namespace kestrow::server::test

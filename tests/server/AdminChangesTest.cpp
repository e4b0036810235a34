// Administration commands change the records from another database connection; the running
// server notices within a second and acts on the live connections concerned.
#include "ServerFixture.h"

namespace kestrow::server::test {
namespace {

// Two accounts with a key each: the changes are made to Acme, and Other is there to show that they
// stay within one account.
class AdminChangesTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        createAccount(QStringLiteral("Acme"));
        key = accessKey(QStringLiteral("Acme"));
        createAccount(QStringLiteral("Other"));
        otherKey = accessKey(QStringLiteral("Other"));
    }

    // The devices here are viewers: no device lists go out when they come and go.
    void join(TestDevice& device, const QString& withKey)
    {
        device.host = false;
        ASSERT_EQ(device.join(wsUrl(), withKey).value("t").toString(), "registered");
        device.drainUntilPong();
    }

    QString key, otherKey;
};

TEST_F(AdminChangesTest, SuspendingAnAccountRefusesItsDevicesUntilItIsResumed)
{
    TestDevice a, b, x;
    join(a, key);
    join(b, key);
    join(x, otherKey);

    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Acme"), true));
    // Nothing happens before the server looks.
    EXPECT_TRUE(a.isOpen());
    // Makes the server look at the records now, without the test waiting for real time to pass.
    tick();
    EXPECT_EQ(a.expect("error").value("error").toString(), "account-suspended");
    EXPECT_EQ(b.expect("error").value("error").toString(), "account-suspended");
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    // The device of the other account hears nothing and stays connected.
    EXPECT_TRUE(x.drainUntilPong().empty());

    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Acme"), false));
    tick();
    // The same key works again: suspending an account does not revoke its keys.
    join(a, key);
}

TEST_F(AdminChangesTest, RevokingAKeyRefusesTheDevicesThatCameWithIt)
{
    // Both devices belong to one account and differ only in their key, so b staying connected
    // shows that the key decides, not the account.
    const QString second = accessKey(QStringLiteral("Acme"));
    TestDevice a, b;
    join(a, key);
    join(b, second);
    const auto keys = adminStore->accessKeys(adminStore->accountByName("Acme")->id);
    ASSERT_EQ(keys.size(), 2u);
    // Relies on keys being listed oldest first: keys[0] is the one from SetUp() that a joined
    // with.
    ASSERT_TRUE(admin->revokeAccessKey(QString::number(keys[0].id)));
    tick();
    EXPECT_EQ(a.expect("error").value("error").toString(), "bad-access-key");
    EXPECT_TRUE(b.drainUntilPong().empty());
    // A new connection with the revoked key is refused as well, not just the live one.
    EXPECT_EQ(a.join(wsUrl(), key).value("error").toString(), "bad-access-key");
}

TEST_F(AdminChangesTest, ListDevicesShowsWhoIsOnline)
{
    TestDevice a(QStringLiteral("Front desk"));
    join(a, key);
    TestDevice b(QStringLiteral("Laptop"));
    // Enrolled but never joined, so b has to be listed as offline, with a last-seen entry and the
    // user's address instead of an access key.
    enrol(b.identity(), QStringLiteral("Acme"), QStringLiteral("ann@example.org"));

    // Drops what earlier commands printed; otherwise the line count below could be off.
    adminOutput.clear();
    ASSERT_TRUE(admin->listDevices(QStringLiteral("Acme")));
    // The stream buffers, so the string may be incomplete until it is flushed.
    adminStream.flush();
    const QStringList lines = adminOutput.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    // Found by device id, so the order of the lines does not matter. value(0) gives an empty
    // string when nothing matches, which fails the check below instead of crashing.
    const QString aLine = lines.filter(a.id()).value(0);
    const QString bLine = lines.filter(b.id()).value(0);
    EXPECT_TRUE(aLine.contains("\"Front desk\"") && aLine.contains("access key") && aLine.contains("online"))
        << aLine.toStdString();
    EXPECT_TRUE(bLine.contains("signed in as ann@example.org") && bLine.contains("last seen")) << bLine.toStdString();
}

} // namespace
} // namespace kestrow::server::test

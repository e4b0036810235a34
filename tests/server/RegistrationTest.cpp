// Admission on "register": by access key, by enrolment, and every refusal.
#include "ServerFixture.h"

#include "core/KestrowCrypto.h"

#include <QJsonArray>

#include <functional>

namespace kestrow::server::test {
namespace {

// Adds nothing to the fixture. The tests make accounts and keys through it, let a TestDevice
// register, and judge the first answer.
class RegistrationTest : public ServerFixture {};

// Follows one admission from the reply through the first device list to the stored record.
TEST_F(RegistrationTest, AccessKeyAdmitsAndJoinsTheAccount)
{
    createAccount(QStringLiteral("Acme"));
    const QString key = accessKey(QStringLiteral("Acme"));
    ASSERT_GE(key.size(), 16);

    TestDevice device(QStringLiteral("Office"));
    const QJsonObject registered = device.join(wsUrl(), key);
    ASSERT_EQ(registered.value("t").toString(), "registered");
    EXPECT_EQ(registered.value("account").toString(), "Acme");

    // STUN as configured; TURN with a credential that expires after the configured time.
    const QJsonArray ice = registered.value("ice").toArray();
    // Must stop the test on failure, since the entries are then taken by position: STUN first,
    // TURN second.
    ASSERT_EQ(ice.size(), 2);
    EXPECT_EQ(ice[0].toObject().value("urls").toArray(), QJsonArray{"stun:stun.example.org:3478"});
    EXPECT_FALSE(ice[0].toObject().contains("username"));
    const QJsonObject turn = ice[1].toObject();
    EXPECT_EQ(turn.value("urls").toArray(), QJsonArray{"turn:turn.example.org:3478?transport=udp"});
    // The name is the expiry time, a colon and the device id: at time 1000 with 600 seconds
    // configured it starts with "1600:". The comparison is exact, so now() has to give the same
    // second that the server used.
    EXPECT_EQ(turn.value("username").toString(),
              QString::number(now() + config.ice.turnCredentialSeconds) + ":" + device.id());
    EXPECT_FALSE(turn.value("credential").toString().isEmpty());

    // Alone in the account: an empty list.
    EXPECT_EQ(deviceIds(device.expect("devices")), QStringList());

    // The device is recorded in the account it joined, as an access-key device.
    const auto record = adminStore->device(device.id());
    // The record is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Office");
    EXPECT_TRUE(record->online);
    EXPECT_TRUE(record->accessKeyId.has_value());
}

// The device signs the nonce when it registers. Were a nonce shared, a signature made for one
// connection would also fit another.
TEST_F(RegistrationTest, EveryConnectionGetsItsOwnNonce)
{
    TestDevice a, b;
    ASSERT_TRUE(a.connectTo(wsUrl()));
    ASSERT_TRUE(b.connectTo(wsUrl()));
    EXPECT_NE(a.nonce(), b.nonce());
    // Measured after decoding, as Base64 is longer than what it encodes: 32 bytes take 44
    // characters.
    EXPECT_GE(QByteArray::fromBase64(a.nonce().toLatin1()).size(), 32);
}

// Enrolment ties the device's identity to the account beforehand, so join() is called without a
// key and the account is found from the identity alone.
TEST_F(RegistrationTest, EnrolledDeviceNeedsNoAccessKey)
{
    createAccount(QStringLiteral("Acme"));
    TestDevice device;
    enrol(device.identity(), QStringLiteral("Acme"), QStringLiteral("ann@example.org"));
    const QJsonObject registered = device.join(wsUrl());
    EXPECT_EQ(registered.value("t").toString(), "registered");
    EXPECT_EQ(registered.value("account").toString(), "Acme");
}

TEST_F(RegistrationTest, EachRefusalHasItsCodeAndClosesTheConnection)
{
    createAccount(QStringLiteral("Acme"));
    const QString acmeKey = accessKey(QStringLiteral("Acme"));
    createAccount(QStringLiteral("Paused"));
    const QString pausedKey = accessKey(QStringLiteral("Paused"));
    // Suspended only after its key was made. The key itself stays valid, so the refusal must name
    // the account and not the key.
    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Paused"), true));
    createAccount(QStringLiteral("Gone"));
    const QString revokedKey = accessKey(QStringLiteral("Gone"));
    // One key was made for this new account, so the first entry is that key. Revoking takes its id
    // as text.
    const auto goneKeys = adminStore->accessKeys(adminStore->accountByName(QStringLiteral("Gone"))->id);
    ASSERT_TRUE(admin->revokeAccessKey(QString::number(goneKeys.at(0).id)));

    using Prepare = std::function<QJsonObject(TestDevice&)>;
    // Nearly every case starts from a message built by registerMessage() and spoils one thing, so
    // the code can be put down to that one thing. The messages are built by functions because they
    // depend on the nonce, which exists only once connected.
    const std::vector<std::tuple<const char*, Prepare, const char*>> cases = {
        {"no access key and not enrolled", [](TestDevice& d) { return d.registerMessage(); }, "not-signed-in"},
        {"a key the server never issued",
         [](TestDevice& d) { return d.registerMessage(QStringLiteral("0123456789abcdef0123456789abcdef")); },
         "bad-access-key"},
        {"the proof of the right key for another public key",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             // Right access key and right nonce, but computed over "AAAA" in place of the device's
             // public key: the proof holds for one public key only.
             m.insert("access", crypto::hex(crypto::hmac(acmeKey.toUtf8(), {d.nonce().toUtf8(), "AAAA"})));
             return m;
         },
         "bad-access-key"},
        {"a revoked key", [&](TestDevice& d) { return d.registerMessage(revokedKey); }, "bad-access-key"},
        {"a suspended account", [&](TestDevice& d) { return d.registerMessage(pausedKey); }, "account-suspended"},
        {"a signature over something else than the nonce",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             // Made with the device's real key, so only the signed text is wrong.
             m.insert("sig", QString::fromLatin1(d.identity().sign("another nonce").toBase64()));
             return m;
         },
         "bad-signature"},
        {"the signature of another key",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             // The new public key is well formed, but neither the signature nor the access proof
             // was made for it. The expected code shows that the signature is judged before the
             // access key.
             m.insert("pub", QString::fromLatin1(DeviceIdentity::generate().pub().toBase64()));
             return m;
         },
         "bad-signature"},
        {"a public key of 31 bytes",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             // Still valid Base64, and 44 characters long just as 32 bytes would be, so the length
             // has to be checked after decoding.
             m.insert("pub", QString::fromLatin1(d.identity().pub().left(31).toBase64()));
             return m;
         },
         "bad-request"},
        {"a public key that is not Base64",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             m.insert("pub", "not base64!");
             return m;
         },
         "bad-request"},
        {"no signature",
         [&](TestDevice& d) {
             QJsonObject m = d.registerMessage(acmeKey);
             // A missing member counts as a malformed message, not as a wrong signature.
             m.remove("sig");
             return m;
         },
         "bad-request"},
    };
    for (const auto& [what, prepare, code] : cases) {
        SCOPED_TRACE(what);
        // A fresh device for each case, because every refusal closes its connection.
        TestDevice device;
        ASSERT_TRUE(device.connectTo(wsUrl()));
        device.sendJson(prepare(device));
        const QJsonObject error = device.expect("error");
        EXPECT_EQ(error.value("error").toString(), code);
        EXPECT_TRUE(device.waitClosed());
    }
}

TEST_F(RegistrationTest, SignedInDeviceOfASuspendedAccountIsRefused)
{
    createAccount(QStringLiteral("Acme"));
    TestDevice device;
    enrol(device.identity(), QStringLiteral("Acme"), QStringLiteral("ann@example.org"));
    // Comes after the enrolment, so the server knows the device and has only the suspension to
    // refuse it for.
    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Acme"), true));
    const QJsonObject reply = device.join(wsUrl());
    EXPECT_EQ(reply.value("error").toString(), "account-suspended");
    EXPECT_TRUE(device.waitClosed());
}

TEST_F(RegistrationTest, SignedOutDeviceStaysOutUntilSomeoneSignsIn)
{
    createAccount(QStringLiteral("Acme"));
    const QString key = accessKey(QStringLiteral("Acme"));
    TestDevice device;
    ASSERT_EQ(device.join(wsUrl(), key).value("t").toString(), "registered");
    // Takes the messages that followed the join out of the way before the error is awaited.
    device.drainUntilPong();
    ASSERT_TRUE(admin->signOut(device.id()));
    // The sign-out is made through admin, not over the device's connection; the error is looked
    // for after the server has had a tick.
    tick();
    EXPECT_EQ(device.expect("error").value("error").toString(), "not-signed-in");
    EXPECT_TRUE(device.waitClosed());

    // The access key alone does not bring it back ...
    EXPECT_EQ(device.join(wsUrl(), key).value("error").toString(), "not-signed-in");
    // ... signing in on it does.
    enrol(device.identity(), QStringLiteral("Acme"), QStringLiteral("ann@example.org"));
    EXPECT_EQ(device.join(wsUrl(), key).value("t").toString(), "registered");
}

TEST_F(RegistrationTest, SilentConnectionsAreClosed)
{
    createAccount(QStringLiteral("Acme"));
    const QString key = accessKey(QStringLiteral("Acme"));
    TestDevice unregistered, pinging(QStringLiteral("pinging")), silent(QStringLiteral("silent"));
    ASSERT_TRUE(unregistered.connectTo(wsUrl()));
    ASSERT_EQ(pinging.join(wsUrl(), key).value("t").toString(), "registered");
    ASSERT_EQ(silent.join(wsUrl(), key).value("t").toString(), "registered");

    // Each tick stands for one second. After 31 of them the connection that never registered is
    // closed, while registered ones may stay quiet longer.
    for (int second = 1; second <= 31; ++second)
        tick();
    EXPECT_TRUE(unregistered.waitClosed());
    EXPECT_TRUE(pinging.isOpen());

    // Devices ping every 20 s; one that stays silent for over 90 s is gone.
    for (int second = 32; second <= 95; ++second) {
        // Pings fall at 40, 60 and 80. At 95 pinging was heard 15 s ago, while silent has said
        // nothing since it joined, 95 s ago.
        if (second % 20 == 0)
            pinging.drainUntilPong();
        tick();
    }
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(pinging.isOpen());
    const auto record = adminStore->device(silent.id());
    ASSERT_TRUE(record);
    // The device stays on record after the timeout and is only marked offline.
    EXPECT_FALSE(record->online);
}

} // namespace
} // namespace kestrow::server::test

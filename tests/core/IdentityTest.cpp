/*
 * Checks the device identity: the short id derived from a public key, signing and verifying, and
 * how load gets a key from a SecretStore. Loading has three outcomes that must stay apart: a
 * missing item or one with unusable content leads to a new key that is stored, a good one is
 * reused, and one that cannot be read yields no identity at all. The stores here are file-backed
 * and live in a temporary home, so no Secret Service is needed.
 */
#include "core/DeviceIdentity.h"
#include "core/KestrowCrypto.h"
#include "TempHome.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace kestrow;

TEST(Identity, IdOfKnownPublicKeys)
{
    QByteArray counting(32, '\0');
    for (int i = 0; i < 32; ++i)
        counting[i] = char(i);
    EXPECT_EQ(DeviceIdentity::id(QByteArray(32, '\0')), QStringLiteral("66687aadf862bd77"));
    // For the bytes 00 to 1f the id is the start of their SHA-256 digest: eight bytes, written as
    // sixteen hex digits.
    EXPECT_EQ(DeviceIdentity::id(counting), QStringLiteral("630dcd2966c43366"));
}

TEST(Identity, IdIsAlwaysSixteenLowerHexDigits)
{
    // The loop index is also the input length, so this covers 0 to 19 bytes: an empty input and
    // odd lengths get a full-length id too.
    for (int i = 0; i < 20; ++i) {
        const QString id = DeviceIdentity::id(crypto::random(i));
        ASSERT_EQ(id.size(), 16);
        for (QChar c : id)
            EXPECT_TRUE((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
    }
}

TEST(Identity, SignAndVerify)
{
    const DeviceIdentity me = DeviceIdentity::generate();
    const DeviceIdentity other = DeviceIdentity::generate();
    const QByteArray sig = me.sign("hello");
    ASSERT_EQ(sig.size(), 64);
    EXPECT_EQ(me.pub().size(), 32);
    EXPECT_EQ(me.id(), DeviceIdentity::id(me.pub()));

    struct Case { const char* what; QByteArray pub, data, sig; bool ok; };
    QByteArray flipped = sig;
    // Flips the lowest bit of one byte in a copy; sig itself stays intact for the other rows.
    flipped[5] = char(flipped[5] ^ 1);
    // Keys and signatures of the wrong length must simply give false, just like a well-formed
    // signature that does not match.
    const Case cases[] = {
        {"good", me.pub(), "hello", sig, true},
        {"other data", me.pub(), "hellp", sig, false},
        {"other key", other.pub(), "hello", sig, false},
        {"flipped bit", me.pub(), "hello", flipped, false},
        {"31-byte key", me.pub().left(31), "hello", sig, false},
        {"empty signature", me.pub(), "hello", QByteArray(), false},
        {"short signature", me.pub(), "hello", sig.left(63), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceIdentity::verify(c.pub, c.data, c.sig), c.ok) << c.what;
}

TEST(Identity, LoadCreatesStoresAndReloadsTheSameKey)
{
    test::TempHome home;
    const SecretStore store{QStringLiteral("com.marlix.kestrow.app.idtest"), true};
    EXPECT_FALSE(store.get(QStringLiteral("identity")));

    const DeviceIdentity first = DeviceIdentity::load(store).value();
    const auto stored = store.get(QStringLiteral("identity"));
    ASSERT_TRUE(stored);
    // The stored item is the private key itself; the public key and the id must come out the same
    // when it is loaded again.
    EXPECT_EQ(*stored, first.privateKey());

    const DeviceIdentity again = DeviceIdentity::load(store).value();
    EXPECT_EQ(again.id(), first.id());
    EXPECT_EQ(again.pub(), first.pub());
    // A signature by the reloaded key verifies with the first one's public key.
    EXPECT_TRUE(DeviceIdentity::verify(first.pub(), "x", again.sign("x")));
}

TEST(Identity, UnreadableStoredKeyIsReplaced)
{
    test::TempHome home;
    const SecretStore store{QStringLiteral("com.marlix.kestrow.app.idtest"), true};
    // This item can be read but is no usable key, which is the case where replacing it is right.
    ASSERT_TRUE(store.set(QStringLiteral("identity"), "too short"));
    const DeviceIdentity fresh = DeviceIdentity::load(store).value();
    EXPECT_EQ(store.get(QStringLiteral("identity")).value_or(QByteArray()), fresh.privateKey());
    // A further load proves that the replacement was saved and not merely returned.
    EXPECT_EQ(DeviceIdentity::load(store).value().id(), fresh.id());
}

// A stored identity that cannot be read is not "none": nothing new is made or stored over it.
TEST(Identity, AnItemThatCannotBeReadIsLeftAlone)
{
    test::TempHome home;
    const SecretStore store{QStringLiteral("com.marlix.kestrow.app.idtest"), true};
    const QString item = store.directory() + QStringLiteral("/identity");
    ASSERT_TRUE(QDir().mkpath(item)); // in the way of reading and of writing alike
    EXPECT_EQ(store.lookup(QStringLiteral("identity")).status, SecretLookup::Status::unavailable);
    EXPECT_FALSE(DeviceIdentity::load(store));
    // Asked twice, because a first call that had quietly stored a key would let the second one
    // succeed.
    EXPECT_FALSE(DeviceIdentity::load(store));
    EXPECT_TRUE(QFileInfo(item).isDir());
    // The blocking folder does not count under QDir::Files, so an empty list means no key was
    // written beside it.
    EXPECT_TRUE(QDir(store.directory()).entryList(QDir::Files).isEmpty());
}

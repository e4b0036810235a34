/*
 * Pins the crypto functions down by fixed results: digests, keyed hashes and password keys against
 * constants, the pairing code and the unattended proof against the same value rebuilt here from
 * label, nonce and keys. The tests share no state and need no order. The last one works
 * differently: it points OpenSSL at a configuration without working algorithms and expects a child
 * process to end with a message.
 */
#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"
#include "TempHome.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {
QByteArray fromHex(const char* text) { return QByteArray::fromHex(text); }
} // namespace

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte)
{
    EXPECT_EQ(crypto::hex(fromHex("00ab")), QStringLiteral("00ab"));
    EXPECT_EQ(crypto::hex(QByteArray()), QString());
}

TEST(Crypto, Sha256AndHmacMatchKnownVectors)
{
    EXPECT_EQ(crypto::hex(crypto::sha256("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // RFC 4231, test case 2, fed in two parts.
    EXPECT_EQ(crypto::hex(crypto::hmac("Jefe", {"what do ya want ", "for nothing?"})),
              QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // The parts run together as one message with no separator or length between them, so the
    // result keeps no trace of where one part ended.
    EXPECT_EQ(crypto::hmac("k", {"ab", "c"}), crypto::hmac("k", {"abc"}));
    EXPECT_EQ(crypto::hmac({}, {"x"}).size(), 32);
}

TEST(Crypto, PasswordKeyIsPbkdf2Sha256With200000Rounds)
{
    // Reference value from an independent PBKDF2-HMAC-SHA-256 (Python hashlib) for these inputs.
    EXPECT_EQ(crypto::hex(crypto::passwordKey(QStringLiteral("password"), "salt")),
              QStringLiteral("ca64cfe28ca5559c62fba4afcb19f26889a67d5b135e571bffb087647e01becd"));
    // Non-ASCII passwords are taken as their UTF-8 bytes, as typed: no other encoding, no
    // normalisation (the decomposed spelling is another password).
    EXPECT_EQ(crypto::hex(crypto::passwordKey(QStringLiteral("p\u00e4ssword"), "salt")),
              QStringLiteral("ec1e0e4ce0bf5e991e47ae3e9f1cfd32f29d335a1f9e8e9a5a57a6f430de367f"));
    EXPECT_EQ(crypto::hex(crypto::passwordKey(QStringLiteral("pa\u0308ssword"), "salt")),
              QStringLiteral("bba148789c8159a93689ea783b6e703df6880e4bedcf93f6dd6841fe105a0a2b"));
}

TEST(Crypto, RandomGivesFreshBytesOfTheAskedLength)
{
    const QByteArray a = crypto::random(32), b = crypto::random(32);
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    EXPECT_TRUE(crypto::random(0).isEmpty());
}

TEST(Crypto, PairingCodeLayout)
{
    struct Case { quint32 value; const char* code; };
    // The code is the value modulo 1,000,000, padded to six digits and split by a space:
    // 4294967295 leaves 967295, 42817 becomes 042817, and 1000000 wraps to zero.
    const Case cases[] = {
        {0u, "000 000"},
        {4294967295u, "967 295"},
        {42817u, "042 817"},
        {1000000u, "000 000"},
        {999999u, "999 999"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crypto::pairingCodeFromValue(c.value), QLatin1String(c.code)) << c.value;

    const QByteArray viewer(32, 'v'), host(32, 'h'), nonce(16, 'n');
    // The hashed message is 14 + 32 + 32 + 16 = 94 bytes; the explicit 14 fixes how much of the
    // label goes in.
    const QByteArray digest = crypto::sha256(QByteArray(labels::pairing.data(), 14) + viewer + host + nonce);
    // Read as unsigned: a signed byte above 0x7f would widen to 0xffffffxx and swamp the other
    // bytes when they are combined.
    const auto* d = reinterpret_cast<const unsigned char*>(digest.constData());
    // The first four digest bytes count, most significant first: 00 00 a7 41 would give 42817,
    // shown as "042 817".
    const quint32 v = (quint32(d[0]) << 24) | (quint32(d[1]) << 16) | (quint32(d[2]) << 8) | d[3];
    const QString code = crypto::pairingCode(viewer, host, nonce);
    EXPECT_EQ(code, crypto::pairingCodeFromValue(v));
    // Fatal on a mismatch, because the loop indexes seven characters.
    ASSERT_EQ(code.size(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(i == 3 ? code[i] == QLatin1Char(' ') : code[i].isDigit()) << qPrintable(code);
    // Swapping the roles changes the code: both sides must agree on who is the viewer.
    EXPECT_NE(crypto::pairingCode(host, viewer, nonce), code);
}

TEST(Crypto, UnattendedProofIsHmacOverLabelNonceAndBothKeys)
{
    const QByteArray key(32, 'k'), nonce(16, 'n'), viewer(32, 'v'), host(32, 'h');
    EXPECT_EQ(crypto::unattendedProof(key, nonce, viewer, host),
              crypto::hmac(key, {QByteArray(labels::unattended.data(), 20) + nonce + viewer + host}));
    EXPECT_NE(crypto::unattendedProof(key, nonce, host, viewer), crypto::unattendedProof(key, nonce, viewer, host));
}

TEST(Crypto, ConstantTimeEqual)
{
    struct Case { QByteArray a, b; bool equal; };
    // In the last row the only difference is a zero byte, so the length has to count as well as
    // the byte values.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"ab", "abc", false}, // a prefix is not equal
        {"abc", "ab", false},
        {QByteArray(1, '\0'), "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crypto::constantTimeEqual(c.a, c.b), c.equal) << c.a.toHex().constData() << " / " << c.b.toHex().constData();
}

// An OpenSSL whose only provider is the null one: every primitive fails.
TEST(CryptoDeathTest, FailedRandomOrPasswordKeyEndsTheProcessInsteadOfHandingOutZeros)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the child starts afresh and reads the configuration
    test::TempHome home;
    const QString config = home.path() + QStringLiteral("/openssl.cnf");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Once a configuration activates a provider by name, OpenSSL 3 no longer loads its default one
    // by itself, which leaves the null provider alone.
    file.write("openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
    file.close();
    // The child inherits this variable and also repeats the lines above, so it has a configuration
    // to read before it reaches its death statement.
    test::ScopedEnv openssl("OPENSSL_CONF", QFile::encodeName(config));
    EXPECT_DEATH(crypto::random(16), "app: the random generator failed; stopping");
    EXPECT_DEATH(crypto::passwordKey(QStringLiteral("password"), "salt"),
                 "app: the password key derivation failed; stopping");
}

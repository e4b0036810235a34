/*
 * Wraps OpenSSL for random bytes, hashing, keyed hashing and password keys, and builds the pairing
 * code and the unattended proof from them. `pairingCode` hashes a label, both public keys and a
 * nonce, then shortens the digest to six digits; `unattendedProof` feeds the same kinds of input
 * to `hmac` under a key. Random generation and password key derivation stop the process through
 * `failClosed` when they fail.
 */
#include "KestrowCrypto.h"

#include "Log.h"
#include "OpenSslHandles.h"
#include "ProtocolLabels.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace kestrow::crypto {
namespace {

[[noreturn]] void failClosed(const char* what)
{
    klog(QStringLiteral("app: ") + QLatin1String(what) + QStringLiteral(" failed; stopping"));
    // `abort` skips destructors and exit handlers, so the log line is flushed beforehand.
    klogFlush();
    std::abort();
}

// Copies by length, since a string view need not end in a zero byte.
QByteArray label(std::string_view text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

QByteArray random(int count)
{
    QByteArray bytes(count, '\0');
    // A count of zero returns an empty array without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        failClosed("the random generator");
    return bytes;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
               reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(), nullptr);
    return digest;
}

QByteArray hmac(const QByteArray& key, std::initializer_list<QByteArray> parts)
{
    ssl::MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    ssl::MacContextPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    QByteArray out(32, '\0');
    if (!ctx)
        return out;
    // A writable array, because the parameter constructor takes a non-const pointer; the length 0
    // passed with it tells OpenSSL to measure the string.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char emptyKey = 0;
    const auto* keyData = key.isEmpty() ? &emptyKey : reinterpret_cast<const unsigned char*>(key.constData());
    if (EVP_MAC_init(ctx.get(), keyData, static_cast<size_t>(key.size()), params) != 1)
        return out;
    for (const QByteArray& part : parts)
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.constData()),
                       static_cast<size_t>(part.size()));
    size_t length = 0;
    EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, 32);
    return out;
}

QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QByteArray passwordKey(const QString& password, const QByteArray& salt)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(32, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     static_cast<int>(salt.size()), passwordKeyRounds, EVP_sha256(), 32,
                                     reinterpret_cast<unsigned char*>(key.data()));
    if (ok != 1)
        failClosed("the password key derivation");
    return key;
}

QString pairingCodeFromValue(quint32 value)
{
    // Keeps the last six decimal digits and pads with zeros: 1,234,567 becomes "234 567" and 42
    // becomes "000 042".
    const QString digits = QStringLiteral("%1").arg(value % 1'000'000u, 6, 10, QLatin1Char('0'));
    return digits.left(3) + QLatin1Char(' ') + digits.right(3);
}

QString pairingCode(const QByteArray& viewerPub, const QByteArray& hostPub, const QByteArray& nonce)
{
    // The order is part of the result: both sides must pass the viewer's key before the host's, or
    // their codes differ.
    const QByteArray digest = sha256(label(labels::pairing) + viewerPub + hostPub + nonce);
    const auto* d = reinterpret_cast<const unsigned char*>(digest.constData());
    // Each byte is widened before its shift, as a shift by 24 could overflow a signed int. Bytes
    // 00 0F 42 41 give 1,000,001, shown as "000 001".
    const quint32 value = (quint32(d[0]) << 24) | (quint32(d[1]) << 16) | (quint32(d[2]) << 8) | quint32(d[3]);
    return pairingCodeFromValue(value);
}

QByteArray unattendedProof(const QByteArray& key, const QByteArray& nonce, const QByteArray& viewerPub,
                           const QByteArray& hostPub)
{
    return hmac(key, {label(labels::unattended), nonce, viewerPub, hostPub});
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects every differing bit, so it stays zero only when all bytes match; two empty arrays
    // are equal.
    unsigned char acc = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

} // namespace kestrow::crypto

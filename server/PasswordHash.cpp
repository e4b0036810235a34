/*
 * Turns passwords into self-describing scrypt records, checks passwords against them and makes up
 * temporary ones. hash() writes the cost parameters and salt next to the derived key, and verify()
 * reads them back to repeat the same derivation.
 */
#include "PasswordHash.h"

#include "core/KestrowCrypto.h"

#include <QStringList>

#include <openssl/evp.h>

namespace kestrow::server::password {
namespace {

// 32 MiB and about a third of a second per hash on a current server core.
constexpr int defaultLogN = 15;
// The defaults must stay within the bounds verify() checks, or new hashes would be refused.
constexpr int defaultR = 8;
constexpr int defaultP = 3;
constexpr int saltBytes = 16;
// Unlike the cost, this is not in the record: verify() refuses any other length, so changing it
// invalidates every stored hash.
constexpr int hashBytes = 32;

QByteArray scrypt(const QString& password, const QByteArray& salt, int logN, int r, int p)
{
    const QByteArray secret = password.toUtf8();
    QByteArray out(hashBytes, '\0');
    // For the defaults, N is 32768 and 128 * 8 * 32771 is 33557504 bytes, just above the 32 MiB
    // OpenSSL allows when given no limit.
    const quint64 n = quint64(1) << logN;
    // scrypt needs about 128 * r * (N + p) bytes; allow that with room to spare.
    const quint64 maxMemory = 128 * quint64(r) * (n + quint64(p)) + (1u << 20);
    const int ok = EVP_PBE_scrypt(secret.constData(), size_t(secret.size()),
                                  reinterpret_cast<const unsigned char*>(salt.constData()), size_t(salt.size()), n,
                                  quint64(r), quint64(p), maxMemory, reinterpret_cast<unsigned char*>(out.data()),
                                  size_t(out.size()));
    if (ok != 1)
        return {};
    return out;
}

} // namespace

QString hash(const QString& password)
{
    const QByteArray salt = crypto::random(saltBytes);
    const QByteArray derived = scrypt(password, salt, defaultLogN, defaultR, defaultP);
    return QStringLiteral("scrypt$%1$%2$%3$%4$%5")
        .arg(defaultLogN)
        .arg(defaultR)
        .arg(defaultP)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(derived.toBase64()));
}

bool verify(const QString& password, const QString& stored)
{
    // Base64 has no '$', so a well-formed record splits into exactly six parts.
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 6 || parts[0] != QLatin1String("scrypt"))
        return false;
    bool okN = false, okR = false, okP = false;
    const int logN = parts[1].toInt(&okN);
    const int r = parts[2].toInt(&okR);
    const int p = parts[3].toInt(&okP);
    // Bounds keep a damaged record from asking for gigabytes.
    if (!okN || !okR || !okP || logN < 10 || logN > 20 || r < 1 || r > 32 || p < 1 || p > 16)
        return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[4].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto expected = QByteArray::fromBase64Encoding(parts[5].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || !expected || expected.decoded.size() != hashBytes)
        return false;
    const QByteArray derived = scrypt(password, salt.decoded, logN, r, p);
    // An empty result means the derivation failed, which must not count as a match.
    return !derived.isEmpty() && crypto::constantTimeEqual(derived, expected.decoded);
}

// A character outside the basic plane takes two QString units but counts once here.
bool longEnough(const QString& password) { return password.toUcs4().size() >= minimumLength; }

QString temporary()
{
    // No look-alike characters (0/O, 1/l/I): the password is read off a screen or a note.
    static const QByteArray alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr int length = 14;
    QString result;
    while (result.size() < length) {
        for (const char byte : crypto::random(32)) {
            // The alphabet has 55 characters and 256 % 55 is 36, so bytes from 220 up are dropped;
            // the remaining 220 values give each character exactly four.
            const auto value = static_cast<unsigned char>(byte);
            // Rejection sampling keeps every character equally likely.
            if (value >= 256 - 256 % alphabet.size())
                continue;
            result += QLatin1Char(alphabet[value % alphabet.size()]);
            if (result.size() == length)
                break;
        }
    }
    return result;
}

} // namespace kestrow::server::password

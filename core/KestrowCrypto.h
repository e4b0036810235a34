#pragma once
#include <QByteArray>
#include <QString>
#include <initializer_list>

// Stateless primitives shared by several subsystems, on OpenSSL 3.
namespace kestrow::crypto {

// Bytes from the system's cryptographic generator. A generator that fails ends the process:
// handing out predictable nonces or keys as if they were random would be worse.
QByteArray random(int count);

QByteArray sha256(const QByteArray& data);

// HMAC-SHA-256 over the parts fed in order (the same as over their concatenation).
QByteArray hmac(const QByteArray& key, std::initializer_list<QByteArray> parts);

// Lower-case hex, two digits per byte.
QString hex(const QByteArray& bytes);

inline constexpr int passwordKeyRounds = 200'000;
// PBKDF2-HMAC-SHA-256, 200,000 rounds, 32 bytes. A failed derivation ends the process rather
// than return a key of zeros.
QByteArray passwordKey(const QString& password, const QByteArray& salt);

// "ddd ddd" from SHA-256(pairing label ‖ viewerPub ‖ hostPub ‖ nonce).
QString pairingCode(const QByteArray& viewerPub, const QByteArray& hostPub, const QByteArray& nonce);
// The code for a digest whose first four bytes, big-endian, are `value`.
QString pairingCodeFromValue(quint32 value);

QByteArray unattendedProof(const QByteArray& key, const QByteArray& nonce, const QByteArray& viewerPub,
                           const QByteArray& hostPub);

// Length first (not secret), then every byte, without stopping early.
bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

} // namespace kestrow::crypto

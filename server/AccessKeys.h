#pragma once
// Account access keys. A key's text is derived from the server's access-key secret and the key's
// stored salt, so the server can check a device's access proof without keeping any key itself.
#include <QByteArray>
#include <QString>

namespace kestrow::server::accesskeys {

QByteArray newSalt();

// 43 characters of URL-safe Base64: the text that goes into a setup file.
QString keyText(const QByteArray& secret, const QByteArray& salt);

// The proof a device sends in "register": lower-case hex of HMAC-SHA-256 keyed with the key text,
// over the nonce text followed by the device's public key in Base64.
QString proof(const QString& keyText, const QString& nonce, const QString& pubText);

bool proofMatches(const QString& keyText, const QString& nonce, const QString& pubText, const QString& given);

} // namespace kestrow::server::accesskeys

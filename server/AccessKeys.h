#pragma once
// Account access keys. A key's text is derived from the server's access-key secret and the key's
// stored salt, so the server can check a device's access proof without keeping any key itself.
#include <QByteArray>
#include <QString>

namespace kestrow::server::accesskeys {

QByteArray newSalt();

// 43 characters of URL-safe Base64: the text that goes into a setup file.
QString keyText(const QByteArray& secret, const QByteArray& salt);

// The proof a device sends in "register" is the lower-case hex of HMAC-SHA-256 keyed with the key
// text (UTF-8) over this: the nonce text followed by the device's public key in Base64.
QByteArray proofMessage(const QString& nonce, const QString& pubText);

} // namespace kestrow::server::accesskeys

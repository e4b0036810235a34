#include "AccessKeys.h"

#include "core/KestrowCrypto.h"

namespace kestrow::server::accesskeys {
namespace {

// Separates access-key derivation from any other use of the secret. Internal to the server.
const QByteArray derivationLabel = QByteArrayLiteral("kestrow-server-access-key|");

} // namespace

QByteArray newSalt() { return crypto::random(16); }

QString keyText(const QByteArray& secret, const QByteArray& salt)
{
    const QByteArray key = crypto::hmac(secret, {derivationLabel, salt});
    return QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray proofMessage(const QString& nonce, const QString& pubText) { return nonce.toUtf8() + pubText.toUtf8(); }

} // namespace kestrow::server::accesskeys

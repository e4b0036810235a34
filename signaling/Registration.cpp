/*
 * Builds the reply to the server's nonce: a signature over it and, when there is an access key, a
 * keyed proof instead of the key itself. registerMessage signs whatever nonce it is given, so
 * callers must run safeToSign first.
 */
#include "Registration.h"

#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"

namespace kestrow::signaling {

QJsonObject registerMessage(const DeviceIdentity& identity, const QString& nonce,
                            const RegistrationDetails& details)
{
    // The proof below covers this base64 text, not the raw key, so it must be the same string that
    // is sent as "pub".
    const QString pubText = QString::fromLatin1(identity.pub().toBase64());
    // The nonce text itself is signed, not any decoding of it.
    const QByteArray sig = identity.sign(nonce.toUtf8());
    QJsonObject message{
        {QStringLiteral("t"), QStringLiteral("register")},
        {QStringLiteral("pub"), pubText},
        {QStringLiteral("name"), details.name},
        {QStringLiteral("host"), details.isHost},
        {QStringLiteral("sig"), QString::fromLatin1(sig.toBase64())},
    };
    if (!details.accessKey.isEmpty())
        message.insert(QStringLiteral("access"), accessProof(details.accessKey, nonce, pubText));
    return message;
}

bool safeToSign(const QString& nonce)
{
    // Compared as UTF-8 because those are the bytes registerMessage signs.
    const QByteArray bytes = nonce.toUtf8();
    for (const std::string_view label : {labels::envelope, labels::enroll, labels::unenroll}) {
        if (bytes.startsWith(QByteArrayView(label.data(), qsizetype(label.size()))))
            return false;
    }
    return true;
}

QString accessProof(const QString& accessKey, const QString& nonce, const QString& pubText)
{
    return crypto::hex(crypto::hmac(accessKey.toUtf8(), {nonce.toUtf8(), pubText.toUtf8()}));
}

} // namespace kestrow::signaling

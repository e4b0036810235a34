/*
 * Builds the list of STUN and TURN servers for one device, with TURN credentials that expire.
 * iceServers puts the expiry into the user name and turnCredential signs that name with the shared
 * secret, so nothing is stored per device.
 */
#include "IceServers.h"

#include <QJsonObject>

#include <openssl/evp.h>

#include <cmath>

namespace kestrow::server {

QString turnCredential(const QByteArray& secret, const QString& userName)
{
    const QByteArray data = userName.toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // TURN shared-secret credentials are HMAC-SHA-1; it is used for nothing else here.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, secret.constData(), size_t(secret.size()),
                   reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), out, sizeof out,
                   &length))
        return {};
    // Only the length bytes written are encoded: SHA-1's 20 bytes become 28 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), qsizetype(length)).toBase64());
}

QJsonArray iceServers(const IceConfig& config, const QString& deviceId, double now)
{
    QJsonArray list;
    if (!config.stunUrls.isEmpty())
        list.append(QJsonObject{{QStringLiteral("urls"), QJsonArray::fromStringList(config.stunUrls)}});
    if (!config.turnUrls.isEmpty() && !config.turnSecret.isEmpty()) {
        // Counted in whole seconds: now = 1000.9 with 3600 gives 4600, and device "abc" gets the
        // name "4600:abc". The credential covers exactly this string, so both must be sent
        // unchanged.
        const qint64 expiry = qint64(std::floor(now)) + config.turnCredentialSeconds;
        const QString userName = QString::number(expiry) + QLatin1Char(':') + deviceId;
        list.append(QJsonObject{
            {QStringLiteral("urls"), QJsonArray::fromStringList(config.turnUrls)},
            {QStringLiteral("username"), userName},
            {QStringLiteral("credential"), turnCredential(config.turnSecret, userName)},
        });
    }
    return list;
}

} // namespace kestrow::server

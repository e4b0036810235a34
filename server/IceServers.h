#pragma once
// The ICE server list handed to devices: STUN URLs as configured, and TURN URLs with time-limited
// credentials in the form a TURN server with a shared secret checks (coturn's use-auth-secret):
// user name "<expiry in seconds since 1970>:<device id>", credential Base64(HMAC-SHA-1(secret, user name)).
#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>

namespace kestrow::server {

struct IceConfig {
    QStringList stunUrls;
    QStringList turnUrls;
    QByteArray turnSecret;
    int turnCredentialSeconds = 12 * 3600;
};

QString turnCredential(const QByteArray& secret, const QString& userName);

// The "ice" member of "registered" and "ice" messages for one device.
QJsonArray iceServers(const IceConfig& config, const QString& deviceId, double now);

} // namespace kestrow::server

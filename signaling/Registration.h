#pragma once
#include "core/DeviceIdentity.h"

#include <QJsonObject>
#include <QString>

// The device's answer to the server's "hello": who it is, proven by signing the server's nonce.
namespace kestrow::signaling {

struct RegistrationDetails {
    QString name;
    bool isHost = false;
    QString accessKey; // empty: the device has none, and the answer carries no "access"
};

QJsonObject registerMessage(const DeviceIdentity& identity, const QString& nonce,
                            const RegistrationDetails& details);

// The nonce is signed as it is, with the key that also signs relayed messages and account requests.
// False for a nonce that begins like one of those texts: its signature would pass for that text.
bool safeToSign(const QString& nonce);

// Lower-case hex of HMAC-SHA-256(key = access key, nonce ‖ pubText), all as UTF-8.
QString accessProof(const QString& accessKey, const QString& nonce, const QString& pubText);

} // namespace kestrow::signaling

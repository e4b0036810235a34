#pragma once
#include "core/DeviceIdentity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// The signed envelope around bodies one device relays to another through the server. The server
// only passes it on; the addressee checks that the sender's key signed exactly this text for it.
namespace kestrow::signaling {

// envelope label ‖ from ‖ "|" ‖ to ‖ "|" ‖ body, the bytes that are signed.
QByteArray envelopeBytes(const QString& from, const QString& to, const QByteArray& bodyText);

// The "to" message carrying `body`, stamped with "ts" = `now` (replacing the caller's) and signed
// by `identity` for `to`.
QJsonObject sealedMessage(const DeviceIdentity& identity, const QString& to, QJsonObject body, double now);

struct OpenedMessage {
    QString from;
    QByteArray pub;
    QJsonObject body; // still carries its "ts"
};

// A received "from" message, when every check passes: the sender's id belongs to the attached key,
// that key signed the body for `ownId`, the body is an object, and its "ts" is within 120 s of `now`.
std::optional<OpenedMessage> openMessage(const QJsonObject& message, const QString& ownId, double now);

inline constexpr double maxClockSkewSeconds = 120.0;

} // namespace kestrow::signaling

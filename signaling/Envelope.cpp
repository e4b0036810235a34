/*
 * Builds and opens the signed messages that devices exchange through the server. sealedMessage and
 * openMessage both get the signed bytes from envelopeBytes, so its layout has to stay identical on
 * both ends. The body travels as a JSON string rather than a nested object, which lets the
 * receiver verify the exact text that was signed before parsing it.
 */
#include "Envelope.h"

#include "core/ProtocolLabels.h"
#include "core/Utf8.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace kestrow::signaling {

QByteArray envelopeBytes(const QString& from, const QString& to, const QByteArray& bodyText)
{
    QByteArray bytes(labels::envelope.data(), static_cast<qsizetype>(labels::envelope.size()));
    bytes += from.toUtf8();
    bytes += '|';
    bytes += to.toUtf8();
    bytes += '|';
    bytes += bodyText;
    return bytes;
}

QJsonObject sealedMessage(const DeviceIdentity& identity, const QString& to, QJsonObject body, double now)
{
    body.insert(QStringLiteral("ts"), now);
    // Serialized once: this same text is signed and sent, so key order or number formatting cannot
    // differ between the two.
    const QByteArray bodyText = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const QByteArray sig = identity.sign(envelopeBytes(identity.id(), to, bodyText));
    return QJsonObject{
        {QStringLiteral("t"), QStringLiteral("to")},
        {QStringLiteral("to"), to},
        {QStringLiteral("data"),
         QJsonObject{
             {QStringLiteral("body"), QString::fromUtf8(bodyText)},
             {QStringLiteral("sig"), QString::fromLatin1(sig.toBase64())},
         }},
    };
}

std::optional<OpenedMessage> openMessage(const QJsonObject& message, const QString& ownId, double now)
{
    // The checks run in a fixed order; the first one that fails rejects the message.
    const QJsonValue from = message.value(QStringLiteral("from"));
    if (!from.isString())
        return std::nullopt;
    const QJsonValue pubText = message.value(QStringLiteral("pub"));
    const auto pub = pubText.isString() ? decodeBase64(pubText.toString()) : std::nullopt;
    if (!pub)
        return std::nullopt;
    // Ties the claimed sender to the key; the signature below then proves possession of that key.
    if (DeviceIdentity::id(*pub) != from.toString())
        return std::nullopt;

    const QJsonValue data = message.value(QStringLiteral("data"));
    if (!data.isObject())
        return std::nullopt;
    const QJsonValue bodyText = data.toObject().value(QStringLiteral("body"));
    const QJsonValue sigText = data.toObject().value(QStringLiteral("sig"));
    if (!bodyText.isString() || !sigText.isString())
        return std::nullopt;
    const auto sig = decodeBase64(sigText.toString());
    if (!sig)
        return std::nullopt;

    const QByteArray bodyBytes = bodyText.toString().toUtf8();
    // The recipient is taken from ownId, not from the message, so an envelope signed for another
    // device fails here.
    if (!DeviceIdentity::verify(*pub, envelopeBytes(from.toString(), ownId, bodyBytes), *sig))
        return std::nullopt;

    QJsonParseError error{};
    const QJsonDocument body = QJsonDocument::fromJson(bodyBytes, &error);
    if (error.error != QJsonParseError::NoError || !body.isObject())
        return std::nullopt;

    const QJsonValue ts = body.object().value(QStringLiteral("ts"));
    // The limit is exclusive and applies both ways: with now = 1000, a ts of 880 or 1120 is
    // rejected, 880.5 passes. The negated comparison also rejects NaN.
    if (!ts.isDouble() || !(std::fabs(now - ts.toDouble()) < maxClockSkewSeconds))
        return std::nullopt;

    return OpenedMessage{from.toString(), *pub, body.object()};
}

} // namespace kestrow::signaling

/*
 * Turns the list of paired viewers into compact JSON and back. Both directions share the key names
 * below, so renaming one makes lists already stored unreadable.
 */
#include "PairedDevice.h"

#include "core/Utf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow {
namespace {

const QString kId = QStringLiteral("id");
const QString kPub = QStringLiteral("pub");
const QString kName = QStringLiteral("name");
const QString kAdded = QStringLiteral("added");

} // namespace

QByteArray encodePairedList(const QList<PairedDevice>& list)
{
    QJsonArray array;
    for (const auto& device : list)
        array.append(QJsonObject{
            {kId, device.id}, {kPub, device.pub}, {kName, device.name}, {kAdded, device.added}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<PairedDevice>> decodePairedList(const QByteArray& bytes)
{
    // Checked before parsing, so bytes that are not UTF-8 refuse the whole list.
    if (!decodeUtf8(bytes))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<PairedDevice> list;
    for (const QJsonValue& entry : doc.array()) {
        // toObject() gives an empty object for an entry of another type; the isObject() test below
        // then refuses it. One bad entry loses the whole list, while an empty array is a valid,
        // empty list.
        const QJsonObject o = entry.toObject();
        const QJsonValue id = o.value(kId), pub = o.value(kPub), name = o.value(kName), added = o.value(kAdded);
        if (!entry.isObject() || !id.isString() || !pub.isString() || !name.isString() || !added.isDouble())
            return std::nullopt;
        list.append(PairedDevice{id.toString(), pub.toString(), name.toString(), added.toDouble()});
    }
    return list;
}

} // namespace kestrow

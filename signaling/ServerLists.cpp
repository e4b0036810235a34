/*
 * Turns the server's JSON lists into typed ones, judging each entry separately so that a bad one
 * is skipped and the rest keep their order. Input that is not an array gives an empty list.
 */
#include "ServerLists.h"

#include "core/DeviceIdentity.h"
#include "core/Utf8.h"

#include <QJsonArray>
#include <QJsonObject>

namespace kestrow::signaling {
namespace {

std::optional<QString> optionalString(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    // A missing key yields an undefined value, so it ends here like a wrong type; an empty string
    // still counts as present.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

QList<IceServerInfo> parseIceList(const QJsonValue& ice)
{
    QList<IceServerInfo> servers;
    for (const QJsonValue& entry : ice.toArray()) {
        // A non-object entry becomes an empty object and fails the "urls" check.
        const QJsonObject object = entry.toObject();
        const QJsonValue urls = object.value(QLatin1StringView("urls"));
        if (!urls.isArray())
            continue;
        IceServerInfo server;
        // One non-string discards the whole server: ["a", 5] is dropped, not cut to ["a"]. An
        // empty array passes. The flag is needed because a continue inside the inner loop would
        // only move on to the next url.
        bool allStrings = true;
        for (const QJsonValue& url : urls.toArray()) {
            if (!url.isString()) {
                allStrings = false;
                break;
            }
            server.urls.append(url.toString());
        }
        if (!allStrings)
            continue;
        server.username = optionalString(object, QLatin1StringView("username"));
        server.credential = optionalString(object, QLatin1StringView("credential"));
        servers.append(std::move(server));
    }
    return servers;
}

QList<DeviceInfo> parseDeviceList(const QJsonValue& devices, const QString& ownId)
{
    QList<DeviceInfo> kept;
    for (const QJsonValue& entry : devices.toArray()) {
        const QJsonObject object = entry.toObject();
        const QJsonValue id = object.value(QLatin1StringView("id"));
        const QJsonValue name = object.value(QLatin1StringView("name"));
        const QJsonValue pub = object.value(QLatin1StringView("pub"));
        if (!id.isString() || !name.isString() || !pub.isString())
            continue;
        const auto key = decodeBase64(pub.toString());
        // The id must be the one its key yields, or a server could pass off one key under another id.
        if (!key || DeviceIdentity::id(*key) != id.toString() || id.toString() == ownId)
            continue;
        // Stores the decoded key bytes, the same ones the id was checked against.
        kept.append(DeviceInfo{id.toString(), name.toString(), *key});
    }
    return kept;
}

} // namespace kestrow::signaling

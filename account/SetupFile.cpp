/*
 * Checks a setup file's content before any of it reaches the settings: wrong input of any kind
 * yields nullopt, never a partly filled result.
 */
#include "SetupFile.h"

#include "signaling/SignalingClient.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow {

std::optional<SetupFile> SetupFile::read(QFile& file)
{
    // A setup file is a few hundred bytes; refuse to slurp anything huge.
    if (file.size() > 1 << 20)
        return std::nullopt;
    return parse(file.readAll());
}

std::optional<SetupFile> SetupFile::parse(const QByteArray& json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    // Malformed JSON gives a null document, so it is refused here too.
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue server = object.value(QLatin1String("server"));
    const QJsonValue key = object.value(QLatin1String("accessKey"));
    if (!server.isString() || !SignalingClient::validate(server.toString()))
        return std::nullopt;
    if (!key.isString() || key.toString().size() < minimumKeyLength)
        return std::nullopt;
    return SetupFile{server.toString(), key.toString()};
}

} // namespace kestrow

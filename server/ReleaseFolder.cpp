/*
 * Maps a request path to a file lying directly in the release folder, together with its content
 * type. releaseFile() tests the name as text first, then asks the file system, and gives nothing
 * as soon as one test fails.
 */
#include "ReleaseFolder.h"

#include <QDir>
#include <QFileInfo>

namespace kestrow::server {
namespace {

bool isPlainName(std::string_view name)
{
    // Refusing a leading dot also rules out the names . and .. themselves.
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                             || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

QByteArray contentTypeOf(std::string_view name)
{
    if (name.ends_with(".json"))
        return QByteArrayLiteral("application/json");
    if (name.ends_with(".zip"))
        return QByteArrayLiteral("application/zip");
    return QByteArrayLiteral("application/octet-stream");
}

} // namespace

std::optional<ReleaseFile> releaseFile(const QString& folder, std::string_view requestPath)
{
    if (folder.isEmpty() || !requestPath.starts_with(releasesPrefix))
        return std::nullopt;
    const std::string_view name = requestPath.substr(releasesPrefix.size());
    if (!isPlainName(name))
        return std::nullopt;
    // Empty when the folder does not exist. Links are resolved here because canonicalPath() below
    // has them resolved too: a folder configured through a link would otherwise match none of its
    // files.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    const QFileInfo file(root + QLatin1Char('/') + QString::fromLatin1(name.data(), qsizetype(name.size())));
    if (file.isSymLink() || !file.isFile() || file.canonicalPath() != root)
        return std::nullopt;
    return ReleaseFile{file.absoluteFilePath(), contentTypeOf(name)};
}

} // namespace kestrow::server

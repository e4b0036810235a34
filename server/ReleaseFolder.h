#pragma once
// A folder of releases as the release tool writes it (latest.json, the zips), served at /kestrow/
// so that a self-hosted server is also its devices' update feed.
#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

namespace kestrow::server {

inline constexpr std::string_view releasesPrefix = "/kestrow/";

struct ReleaseFile {
    QString path;            // absolute, inside the folder
    QByteArray contentType;
};

// The file a request path names inside `folder`: only /kestrow/<name>, where <name> is a plain file
// name (letters, digits, '.', '-', '_', not starting with '.') of a regular file that lies in the
// folder itself, not reached through a link. Nothing for anything else.
std::optional<ReleaseFile> releaseFile(const QString& folder, std::string_view requestPath);

} // namespace kestrow::server

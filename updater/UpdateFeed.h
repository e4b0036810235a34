#pragma once
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

namespace kestrow {

// The accepted content of a feed answer: a newer build's number, its version, where its archive
// lies and the archive's SHA-256 digest (lower-case hex).
struct UpdateFeed {
    QString build;
    QString version;
    QUrl zip;
    QString sha256;

    bool operator==(const UpdateFeed&) const = default;
};

// Whether `url` may serve as the feed: https, and a path that ends in /kestrow/latest.json.
bool isFeedLocation(const QUrl& url);

// The feed's JSON body, read by the feed's rules; nothing when any required member is missing,
// of the wrong type or breaks its rule. The archive lies in the feed's own folder.
std::optional<UpdateFeed> parseFeed(const QByteArray& body, const QUrl& feedUrl);

// Builds are strings of digits: a longer one is newer, one of equal length is newer when it
// sorts after the other. A shorter or equal build is never newer.
bool isNewerBuild(const QString& candidate, const QString& current);

} // namespace kestrow

/*
 * Holds the rules for update feeds: which address may be asked, which answer is accepted and which
 * build counts as newer. The functions keep no state and do no network work, so the caller fetches
 * the body and passes it in together with the address it asked. An answer that breaks one rule is
 * refused whole, and no partly filled result gets out.
 */
#include "UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace kestrow {

bool isFeedLocation(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.path().endsWith(QLatin1String("/kestrow/latest.json"));
}

std::optional<UpdateFeed> parseFeed(const QByteArray& body, const QUrl& feedUrl)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject feed = document.object();
    const QJsonValue build = feed.value(QLatin1String("build"));
    const QJsonValue zip = feed.value(QLatin1String("zip"));
    const QJsonValue sha256 = feed.value(QLatin1String("sha256"));
    // A missing member reads as undefined and is refused here too, as is a build given as a bare
    // number instead of a string.
    if (!build.isString() || !zip.isString() || !sha256.isString())
        return std::nullopt;

    UpdateFeed accepted;
    accepted.build = build.toString();
    if (accepted.build.isEmpty()
        || !std::all_of(accepted.build.cbegin(), accepted.build.cend(), [](QChar c) { return c.isNumber(); }))
        return std::nullopt;
    const QString zipName = zip.toString();
    // Without a slash the name cannot lead into another folder once it is resolved against the
    // feed's address.
    if (zipName.contains(QLatin1Char('/')) || !zipName.endsWith(QLatin1String(".zip")))
        return std::nullopt;
    // Only the length is tested here; text that is not hex can never equal a computed digest
    // later.
    if (sha256.toString().size() != 64)
        return std::nullopt;
    // Digests are compared as text and fileSha256 gives lower case, so an upper-case one is
    // lowered here.
    accepted.sha256 = sha256.toString().toLower();
    // The version is optional: when it is missing the text is empty and the feed is still
    // accepted.
    accepted.version = feed.value(QLatin1String("version")).toString();
    // The name replaces the feed's last path component; it is a path, never a new address.
    accepted.zip = feedUrl.resolved(QUrl::fromEncoded(QUrl::toPercentEncoding(zipName)));
    return accepted;
}

bool isNewerBuild(const QString& candidate, const QString& current)
{
    // Length decides first because "9" sorts after "10" as text. At equal length the text order is
    // the number order, so "42" is newer than "41".
    if (candidate.size() != current.size())
        return candidate.size() > current.size();
    return current < candidate;
}

} // namespace kestrow

/*
 * Flattens the server list, walking each server's addresses in order, into one STUN URI and a list
 * of TURN URIs; an entry that cannot be used is skipped without affecting the rest.
 */
#include "IceServers.h"

#include <QUrl>

namespace kestrow {
namespace {

// "stun:host:port" and the rarer "stun://host:port" both give "host:port".
QString afterScheme(const QString& url, qsizetype colon)
{
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    return rest;
}

} // namespace

IceServerUris iceServerUris(const QList<PeerIceServer>& servers)
{
    IceServerUris out;
    for (const PeerIceServer& server : servers) {
        for (const QString& url : server.urls) {
            const qsizetype colon = url.indexOf(QLatin1Char(':'));
            // Drops addresses with no colon and those starting with one, since neither has a
            // scheme.
            if (colon <= 0)
                continue;
            const QString scheme = url.left(colon).toLower();
            const QString rest = afterScheme(url, colon);
            if (rest.isEmpty())
                continue;
            if (scheme == QLatin1String("stun")) {
                if (!out.stun)
                    out.stun = QLatin1String("stun://") + rest;
            } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                if (!server.username || !server.credential)
                    continue;
                out.turn << scheme + QLatin1String("://")
                        + QString::fromLatin1(QUrl::toPercentEncoding(*server.username))
                        + QLatin1Char(':')
                        + QString::fromLatin1(QUrl::toPercentEncoding(*server.credential))
                        + QLatin1Char('@') + rest;
            }
        }
    }
    return out;
}

} // namespace kestrow

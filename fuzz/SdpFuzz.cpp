// Descriptions and candidates from the other side: the offer a viewer receives, the answer a host
// receives (each rewritten before webrtcbin reads it), and candidate objects.
#include "FuzzSupport.h"
#include "peer/Candidate.h"
#include "peer/SdpTracks.h"

#include <QHash>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow;
    // First line: a candidate object; the rest: one description, split at a line "--" into the
    // remote description and the local one it is matched with.
    QList<QByteArray> parts = fuzz::lines(data, size);
    if (!parts.isEmpty())
        candidateFromObject(fuzz::object(parts.takeFirst()));
    const QString text = QString::fromUtf8(parts.join('\n'));
    const qsizetype cut = text.indexOf(QLatin1String("\n--\n"));
    const QString remote = cut < 0 ? text : text.left(cut);
    const QString local = cut < 0 ? QString() : text.mid(cut + 4);

    trackIdsByMid(remote);
    mediaIds(remote);
    withOfferedProfileLevelIds(remote, local);
    withOfferedProfileLevelIds(local, remote);
    withTrackIds(remote, QHash<int, QString>{{96, QStringLiteral("screen")}, {97, QStringLiteral("screen1")}},
                 QStringLiteral("kestrow"));
    return 0;
}

/*
 * Edits and reads session descriptions section by section, to tie media sections to track ids and
 * to carry H.264 profiles from an offer into its answer. Each public function splits the text into
 * a session part and media sections; the two that edit change lines in place and join the parts
 * again. Sections are identified across descriptions by their mid, since a payload type alone need
 * not be unique. Nothing is kept between calls except compiled patterns.
 */
#include "SdpTracks.h"

#include <QRegularExpression>

namespace kestrow {
namespace {

struct Section {
    QStringList lines;
};

// The session part (index 0) and one part per "m=" line.
QList<Section> split(const QString& sdp)
{
    // Starting with one part keeps last() valid for the lines before the first "m=", even in an
    // empty text, and lets callers loop over media sections from index 1.
    QList<Section> sections(1);
    const QStringList lines = sdp.split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString& line : lines) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("m=")))
            sections.append(Section{});
        sections.last().lines.append(line);
    }
    return sections;
}

// Every line gets a CRLF, the last one included. As split drops empty lines and accepts a bare LF,
// a round trip also normalizes line endings.
QString join(const QList<Section>& sections)
{
    QString out;
    for (const Section& s : sections)
        for (const QString& line : s.lines)
            out += line + QLatin1String("\r\n");
    return out;
}

QString midOf(const Section& s)
{
    for (const QString& line : s.lines)
        if (line.startsWith(QLatin1String("a=mid:")))
            return line.mid(6).trimmed();
    return {};
}

// "msid:<stream> <track>" → track, or "" when there is no track part.
QString trackOfMsid(const QString& value)
{
    const QStringList parts = value.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return parts.size() >= 2 ? parts[1] : QString();
}

} // namespace

QString withTrackIds(const QString& sdp, const QHash<int, QString>& trackByPayloadType, const QString& streamId)
{
    QList<Section> sections = split(sdp);
    for (qsizetype i = 1; i < sections.size(); ++i) {
        Section& s = sections[i];
        // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the first payload type is m[3], "96". first() is
        // valid because a media section is created only for its "m=" line.
        const QStringList m = s.lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (m.size() < 4 || m[0] != QLatin1String("m=video"))
            continue;
        const auto track = trackByPayloadType.constFind(m[3].toInt());
        if (track == trackByPayloadType.constEnd())
            continue;
        const QString msid = streamId + QLatin1Char(' ') + *track;
        QStringList lines;
        // Counts positions in the new list, so lines dropped before the mid do not shift it. It
        // stays -1 without a mid, and the msid then goes at the section's end.
        qsizetype insertAt = -1;
        static const QRegularExpression ssrcMsid(QStringLiteral("^a=ssrc:(\\d+) msid:.*$"));
        for (const QString& line : s.lines) {
            // The old media-level line goes, so that the one inserted below is the only one.
            if (line.startsWith(QLatin1String("a=msid:")))
                continue;
            const auto match = ssrcMsid.match(line);
            if (match.hasMatch()) {
                lines << QStringLiteral("a=ssrc:%1 msid:%2").arg(match.captured(1), msid);
                continue;
            }
            lines << line;
            if (line.startsWith(QLatin1String("a=mid:")))
                insertAt = lines.size();
        }
        lines.insert(insertAt >= 0 ? insertAt : lines.size(), QLatin1String("a=msid:") + msid);
        s.lines = lines;
    }
    return join(sections);
}

QHash<QString, QString> trackIdsByMid(const QString& sdp)
{
    QHash<QString, QString> out;
    const QList<Section> sections = split(sdp);
    for (qsizetype i = 1; i < sections.size(); ++i) {
        const Section& s = sections[i];
        QString mediaLevel;
        QString ssrcLevel;
        for (const QString& line : s.lines) {
            // The first msid that names a track wins; one with only a stream leaves the value
            // empty, and a later line may still fill it.
            if (line.startsWith(QLatin1String("a=msid:")) && mediaLevel.isEmpty())
                mediaLevel = trackOfMsid(line.mid(7));
            else if (line.startsWith(QLatin1String("a=ssrc:")) && ssrcLevel.isEmpty()) {
                const qsizetype at = line.indexOf(QLatin1String(" msid:"));
                if (at > 0)
                    ssrcLevel = trackOfMsid(line.mid(at + 6));
            }
        }
        const QString track = mediaLevel.isEmpty() ? ssrcLevel : mediaLevel;
        // Sections without a mid share the key "", where the last one replaces those before it.
        if (!track.isEmpty())
            out.insert(midOf(s), track);
    }
    return out;
}

QString withOfferedProfileLevelIds(const QString& answer, const QString& offer)
{
    static const QRegularExpression fmtp(QStringLiteral("^a=fmtp:(\\d+) (.*)$"));
    static const QRegularExpression profile(QStringLiteral("(?:^|;)\\s*profile-level-id=([0-9A-Fa-f]{6})"));
    QHash<QString, QString> offered; // "mid/payload type" → profile-level-id
    const QList<Section> offerSections = split(offer);
    for (qsizetype i = 1; i < offerSections.size(); ++i) {
        const QString mid = midOf(offerSections[i]);
        for (const QString& line : offerSections[i].lines) {
            const auto f = fmtp.match(line);
            // A default-constructed match reports no match, so lines other than fmtp fall through
            // the check below.
            const auto p = f.hasMatch() ? profile.match(f.captured(2)) : QRegularExpressionMatch();
            if (p.hasMatch())
                offered.insert(mid + QLatin1Char('/') + f.captured(1), p.captured(1));
        }
    }
    QList<Section> sections = split(answer);
    for (qsizetype i = 1; i < sections.size(); ++i) {
        const QString mid = midOf(sections[i]);
        for (QString& line : sections[i].lines) {
            const auto f = fmtp.match(line);
            // A format that already names its profile keeps it, even where the offer's differs.
            if (!f.hasMatch() || profile.match(f.captured(2)).hasMatch())
                continue;
            const auto id = offered.constFind(mid + QLatin1Char('/') + f.captured(1));
            // If the offer has 42e01f for payload type 96 in mid 0, the key is "0/96" and
            // "a=fmtp:96 packetization-mode=1" gains ";profile-level-id=42e01f". A format without
            // an fmtp line in the answer gets none.
            if (id != offered.constEnd())
                line += QStringLiteral(";profile-level-id=") + *id;
        }
    }
    return join(sections);
}

QStringList mediaIds(const QString& sdp)
{
    QStringList out;
    const QList<Section> sections = split(sdp);
    // An empty mid is appended too, so entry 0 belongs to the first "m=" line and later positions
    // stay aligned.
    for (qsizetype i = 1; i < sections.size(); ++i)
        out << midOf(sections[i]);
    return out;
}

} // namespace kestrow

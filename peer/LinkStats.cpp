/*
 * Turns a statistics report into short text: one function words the network path from the
 * nominated candidate pair, the other describes each video stream in brackets. Byte and delay
 * figures are running totals, so rates and averages come from subtracting what was remembered per
 * entry id at the previous call. Successive reports of one link therefore belong on the same
 * object, in time order; a mutex covers the remembered values.
 */
#include "LinkStats.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrow {
namespace {

// Whole numbers, truncated toward zero; what cannot be printed as such prints as 0.
QString whole(double value)
{
    // qint64 ends near 9.22e18 and converting a larger double is undefined, so the test comes
    // first; 29.97 prints as 29, NaN as 0.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        return QStringLiteral("0");
    return QString::number(qint64(std::trunc(value)));
}

// Takes a boolean or a non-zero number as true; a missing value or a string counts as false.
bool isTrue(const QJsonValue& v) { return v.isBool() ? v.toBool() : (v.isDouble() && v.toDouble() != 0); }

} // namespace

QString describePathText(const StatsReport& report)
{
    QString result = QStringLiteral("unknown");
    for (const StatsEntry& pair : report.entries()) {
        if (pair.type != QLatin1String("candidate-pair") || !isTrue(pair.values.value(QLatin1String("nominated")))
            || pair.text(QStringLiteral("state")) != QLatin1String("succeeded"))
            continue;
        const StatsEntry* local = report.find(pair.text(QStringLiteral("localCandidateId")));
        const StatsEntry* remote = report.find(pair.text(QStringLiteral("remoteCandidateId")));
        // The pair names its two ends only by id; with either absent from the report it says
        // nothing about the path.
        if (!local || !remote)
            continue;
        auto typeOf = [](const StatsEntry* c) {
            const QString t = c->text(QStringLiteral("candidateType"));
            return t.isEmpty() ? QStringLiteral("?") : t;
        };
        const QString a = typeOf(local);
        const QString b = typeOf(remote);
        // One relayed end makes the whole path relayed, so this is tested before the direct cases.
        // If several pairs qualify, the last one decides.
        if (a == QLatin1String("relay") || b == QLatin1String("relay"))
            result = QStringLiteral("relayed through the marlix relay");
        else if (a == QLatin1String("host") && b == QLatin1String("host"))
            result = QStringLiteral("direct (same network)");
        else
            result = QStringLiteral("direct (across the internet)");
    }
    return result;
}

VideoStatsText::Result VideoStatsText::describe(const StatsReport& report, double nowSeconds)
{
    std::lock_guard lock(mutex_);
    QList<const StatsEntry*> sorted;
    for (const StatsEntry& e : report.entries())
        sorted.append(&e);
    // Sorting by id keeps the streams in the same order from one text to the next, however the
    // report lists them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const StatsEntry* a, const StatsEntry* b) { return a->id < b->id; });

    Result result;
    QStringList parts;
    for (const StatsEntry* e : sorted) {
        if (e->text(QStringLiteral("kind")) != QLatin1String("video"))
            continue;
        const bool sending = e->type == QLatin1String("outbound-rtp");
        if (!sending && e->type != QLatin1String("inbound-rtp"))
            continue;

        const double bytes = e->number(sending ? QStringLiteral("bytesSent") : QStringLiteral("bytesReceived"));
        double kbps = 0;
        auto previous = lastBytes_.constFind(e->id);
        if (previous != lastBytes_.constEnd()) {
            const double dt = nowSeconds - previous->at;
            // Going from 1,000,000 to 1,250,000 bytes in 2 s gives 1000 kbps. A clock that has not
            // advanced gives 0 instead of a division by zero.
            kbps = dt > 0 ? (bytes - previous->bytes) * 8 / dt / 1000 : 0;
        }
        // Stored only after previous has been read, since the insert replaces that entry.
        lastBytes_.insert(e->id, Bytes{bytes, nowSeconds});

        QString part = QLatin1Char('[') + e->text(sending ? QStringLiteral("mid") : QStringLiteral("trackIdentifier"))
            + QLatin1Char(' ') + whole(e->number(QStringLiteral("frameWidth"))) + QLatin1Char('x')
            + whole(e->number(QStringLiteral("frameHeight"))) + QLatin1Char(' ')
            + whole(e->number(QStringLiteral("framesPerSecond"))) + QStringLiteral("fps ") + whole(kbps)
            + QStringLiteral("kbps");
        if (sending) {
            const StatsEntry* source = report.find(e->text(QStringLiteral("mediaSourceId")));
            // The capture rate sits in a separate media source entry; without one it prints as 0.
            const double captured = source ? source->number(QStringLiteral("framesPerSecond")) : 0;
            part += QStringLiteral(" captured=") + whole(captured) + QStringLiteral("fps limit=")
                + e->text(QStringLiteral("qualityLimitationReason")) + QStringLiteral(" enc=")
                + e->text(QStringLiteral("encoderImplementation")) + QStringLiteral(" target=")
                + whole(e->number(QStringLiteral("targetBitrate")) / 1000) + QStringLiteral("kbps");
        } else {
            part += QStringLiteral(" dropped=") + whole(e->number(QStringLiteral("framesDropped")))
                + QStringLiteral(" freezes=") + whole(e->number(QStringLiteral("freezeCount")))
                + QStringLiteral(" lost=") + whole(e->number(QStringLiteral("packetsLost")))
                + QStringLiteral(" dec=") + e->text(QStringLiteral("decoderImplementation"));
            const double delay = e->number(QStringLiteral("jitterBufferDelay"));
            const double emitted = e->number(QStringLiteral("jitterBufferEmittedCount"));
            const Buffer before = lastBuffer_.value(e->id);
            lastBuffer_.insert(e->id, Buffer{delay, emitted});
            const double newlyEmitted = emitted - before.emitted;
            if (newlyEmitted >= 5) {
                // The delay is in seconds summed over pictures: 2.0 to 2.6 while emitted goes from
                // 100 to 130 gives 20 ms. Below five new pictures no average is shown, and below a
                // hundred it appears in the text but not in bufferMs.
                const double average = (delay - before.delay) / newlyEmitted * 1000;
                part += QStringLiteral(" buffer=") + whole(average) + QStringLiteral("ms");
                if (newlyEmitted >= 100)
                    result.bufferMs.insert(e->text(QStringLiteral("trackIdentifier")), average);
            }
        }
        part += QLatin1Char(']');
        parts << part;
    }
    result.text = parts.join(QLatin1Char(' '));
    return result;
}

} // namespace kestrow

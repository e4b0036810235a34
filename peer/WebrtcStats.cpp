/*
 * Builds a statistics report in three passes. Each structure nested in the reply first becomes an
 * entry with camel-case field names. Entries of RTP streams are then matched by SSRC to the link's
 * send and receive chains and filled in from their counters, with a separate media-source entry
 * made for each matched sender. Finally both lists are moved into the report. The link's lists are
 * copied under its mutex and used after it is released, so the shared pointers keep the chains
 * alive even if the link lets go of them meanwhile.
 */
#include "WebrtcStats.h"

#include "PeerLink.h"
#include "VideoCodecs.h"

#include <QJsonValue>

namespace kestrow {
namespace {

// "bytes-received" → "bytesReceived".
QString standardName(const char* field)
{
    QString out;
    bool upper = false;
    for (const char* c = field; *c; ++c) {
        // A hyphen is dropped and only marks the next character for upper case: "round-trip-time"
        // becomes "roundTripTime", and a hyphen at the end just vanishes.
        if (*c == '-') {
            upper = true;
            continue;
        }
        out += upper ? QChar::fromLatin1(*c).toUpper() : QChar::fromLatin1(*c);
        upper = false;
    }
    return out;
}

// Compares the exact type first and tests for enumerations last. A type not handled here gives
// Undefined, which entryOf takes as the sign to leave the field out.
QJsonValue jsonOf(const GValue* value)
{
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_STRING)
        return gst::text(g_value_get_string(value));
    if (type == G_TYPE_BOOLEAN)
        return bool(g_value_get_boolean(value));
    if (type == G_TYPE_INT)
        return g_value_get_int(value);
    // Unsigned values go through double because a 32-bit one may not fit an int: 4294967295 would
    // come out as -1.
    if (type == G_TYPE_UINT)
        return double(g_value_get_uint(value));
    // A double holds whole numbers exactly up to 2^53 (9007199254740992); larger 64-bit counters
    // are rounded.
    if (type == G_TYPE_INT64)
        return double(g_value_get_int64(value));
    if (type == G_TYPE_UINT64)
        return double(g_value_get_uint64(value));
    if (type == G_TYPE_DOUBLE)
        return g_value_get_double(value);
    if (type == G_TYPE_FLOAT)
        return double(g_value_get_float(value));
    // Every enumeration registers a type of its own, so an equality test cannot catch them. The
    // nick is copied into a QString before the class is released, because v points into the class.
    // A value the class does not know is reported as its number.
    if (G_TYPE_IS_ENUM(type)) {
        GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
        GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
        QJsonValue out = v ? QJsonValue(QString::fromUtf8(v->value_nick)) : QJsonValue(g_value_get_enum(value));
        g_type_class_unref(klass);
        return out;
    }
    return QJsonValue(QJsonValue::Undefined);
}

// Flattens one statistics structure. Type and id go into the entry's own members, and the
// remaining convertible fields go into its values under their standard names.
StatsEntry entryOf(const GstStructure* s)
{
    StatsEntry entry;
    const gint n = gst_structure_n_fields(s);
    for (gint i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(s, i);
        const GValue* value = gst_structure_get_value(s, name);
        // The enumeration's nick becomes the type, giving strings such as "inbound-rtp" that
        // statsReportFrom compares against. A "type" field that is no enumeration is kept as an
        // ordinary value.
        if (!g_strcmp0(name, "type") && G_VALUE_HOLDS_ENUM(value)) {
            entry.type = jsonOf(value).toString();
            continue;
        }
        if (!g_strcmp0(name, "id")) {
            entry.id = gst::text(g_value_get_string(value));
            continue;
        }
        const QJsonValue json = jsonOf(value);
        if (!json.isUndefined())
            entry.values.insert(standardName(name), json);
    }
    return entry;
}

} // namespace

StatsReport statsReportFrom(const GstStructure* reply, PeerLink& link)
{
    QList<StatsEntry> entries;
    const gint n = gst_structure_n_fields(reply);
    for (gint i = 0; i < n; ++i) {
        const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        // Only nested structures describe a statistic; plain fields beside them are skipped.
        if (!GST_VALUE_HOLDS_STRUCTURE(value))
            continue;
        StatsEntry entry = entryOf(gst_value_get_structure(value));
        // An entry without an id takes the name of its field in the reply, so it can still be told
        // apart.
        if (entry.id.isEmpty())
            entry.id = QString::fromUtf8(gst_structure_nth_field_name(reply, i));
        entries.append(std::move(entry));
    }

    std::vector<std::shared_ptr<SendChain>> senders;
    std::vector<std::shared_ptr<ReceiveChain>> receivers;
    QHash<std::uint32_t, std::shared_ptr<JitterMeter>> jitter;
    {
        // The lock covers only the copying, so the threads that share this mutex are not held up
        // while the report is put together.
        std::lock_guard lock(link.mutex);
        senders = link.senders;
        receivers = link.receivers;
        jitter = link.jitter;
    }
    // One clock reading serves every rate below, so all of them are measured up to the same
    // moment.
    const std::int64_t now = monotonicNs();
    const VideoCodecs& codecs = VideoCodecs::shared();
    QList<StatsEntry> sources;

    for (StatsEntry& e : entries) {
        // This is the key that joins webrtcbin's entries to the link's chains. A 32-bit SSRC
        // passes through the JSON double unchanged.
        const std::uint32_t ssrc = std::uint32_t(e.number(QStringLiteral("ssrc")));
        // Retransmission streams and a receiver's own report-only source are listed as video
        // streams too; only the tracks' own streams are described.
        if (e.type == QLatin1String("outbound-rtp") || e.type == QLatin1String("inbound-rtp"))
            e.values.remove(QStringLiteral("kind"));
        if (e.type == QLatin1String("candidate-pair")) {
            // Only selected pairs are listed.
            e.values.insert(QStringLiteral("nominated"), true);
            e.values.insert(QStringLiteral("state"), QStringLiteral("succeeded"));
        } else if (e.type == QLatin1String("outbound-rtp")) {
            for (const auto& sender : senders) {
                if (sender->ssrc() != ssrc)
                    continue;
                // The same id is written into the stream entry and the source entry, which lets a
                // reader get from one to the other.
                const QString sourceId = QStringLiteral("media-source_") + sender->trackId;
                e.values.insert(QStringLiteral("kind"), QStringLiteral("video"));
                e.values.insert(QStringLiteral("mid"), sender->mid());
                e.values.insert(QStringLiteral("frameWidth"), sender->sentWidth.load());
                e.values.insert(QStringLiteral("frameHeight"), sender->sentHeight.load());
                e.values.insert(QStringLiteral("framesPerSecond"), sender->encoded.rate(now));
                e.values.insert(QStringLiteral("mediaSourceId"), sourceId);
                e.values.insert(QStringLiteral("qualityLimitationReason"), QStringLiteral("none"));
                e.values.insert(QStringLiteral("encoderImplementation"), codecs.encoderName());
                // The cap is kept in kilobits and reported in bits per second: 2500 becomes
                // 2500000.
                e.values.insert(QStringLiteral("targetBitrate"), double(sender->maxBitrateKbps.load()) * 1000);
                // Sources are gathered in a list of their own, since appending to entries inside
                // this loop could invalidate the reference e.
                StatsEntry source;
                source.id = sourceId;
                source.type = QStringLiteral("media-source");
                source.values.insert(QStringLiteral("kind"), QStringLiteral("video"));
                source.values.insert(QStringLiteral("trackIdentifier"), sender->trackId);
                // This is the captured rate, while the stream entry carries the encoded one, so
                // the two may differ.
                source.values.insert(QStringLiteral("framesPerSecond"), sender->captured.rate(now));
                sources.append(source);
            }
        } else if (e.type == QLatin1String("inbound-rtp")) {
            for (const auto& receiver : receivers) {
                if (receiver->ssrc != ssrc)
                    continue;
                e.values.insert(QStringLiteral("kind"), QStringLiteral("video"));
                e.values.insert(QStringLiteral("mid"), receiver->mid);
                e.values.insert(QStringLiteral("trackIdentifier"), receiver->trackId);
                e.values.insert(QStringLiteral("frameWidth"), receiver->width.load());
                e.values.insert(QStringLiteral("frameHeight"), receiver->height.load());
                e.values.insert(QStringLiteral("framesPerSecond"), receiver->decoded.rate(now));
                e.values.insert(QStringLiteral("framesDecoded"), double(receiver->decoded.total()));
                e.values.insert(QStringLiteral("framesDropped"), double(receiver->framesDropped()));
                e.values.insert(QStringLiteral("freezeCount"), double(receiver->freezes.freezes()));
                e.values.insert(QStringLiteral("decoderImplementation"), codecs.decoderName());
                // A stream without a meter yields a null pointer, and both jitter fields are then
                // left out. Delay divided by count gives the mean hold: 6 seconds over 300 emitted
                // is 20 ms.
                if (auto meter = jitter.value(ssrc)) {
                    const JitterMeter::Totals totals = meter->totals();
                    e.values.insert(QStringLiteral("jitterBufferDelay"), totals.delaySeconds);
                    e.values.insert(QStringLiteral("jitterBufferEmittedCount"), double(totals.emitted));
                }
            }
        }
    }

    StatsReport report;
    // The entries are moved out, so neither list may be read after these loops.
    for (StatsEntry& e : entries)
        report.add(std::move(e));
    for (StatsEntry& s : sources)
        report.add(std::move(s));
    return report;
}

} // namespace kestrow

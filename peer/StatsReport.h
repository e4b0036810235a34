#pragma once
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace kestrow {

// One entry of a statistics report: an id, a type ("candidate-pair", "inbound-rtp"…) and its
// values under the standard statistics names ("bytesReceived", "frameWidth"…).
struct StatsEntry {
    QString id;
    QString type;
    QJsonObject values;

    // A number (0 when missing or not a number; a boolean reads as 1 or 0).
    double number(const QString& key) const;
    // A text (empty when missing or not text).
    QString text(const QString& key) const;
};

// Entries in the report's own order, with lookup by id.
class StatsReport {
public:
    void add(StatsEntry entry);
    const QList<StatsEntry>& entries() const { return entries_; }
    const StatsEntry* find(const QString& id) const;

private:
    QList<StatsEntry> entries_;
    QHash<QString, qsizetype> index_;
};

} // namespace kestrow

/*
 * Reads loosely typed JSON values with fallbacks, and looks entries up through a hash of list
 * positions, which stay valid as the list grows.
 */
#include "StatsReport.h"

#include <QJsonValue>

namespace kestrow {

double StatsEntry::number(const QString& key) const
{
    const QJsonValue v = values.value(key);
    if (v.isDouble())
        return v.toDouble();
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    return 0;
}

QString StatsEntry::text(const QString& key) const
{
    const QJsonValue v = values.value(key);
    return v.isString() ? v.toString() : QString();
}

void StatsReport::add(StatsEntry entry)
{
    // Size before the append is the new entry's position; a repeated id then finds the later
    // entry.
    index_.insert(entry.id, entries_.size());
    entries_.append(std::move(entry));
}

const StatsEntry* StatsReport::find(const QString& id) const
{
    auto it = index_.constFind(id);
    // Points into entries_, so use it before the next add().
    return it == index_.constEnd() ? nullptr : &entries_[*it];
}

} // namespace kestrow

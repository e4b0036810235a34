#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace kestrow {

// A viewer remembered by this host after the local user approved it once.
struct PairedDevice {
    QString id;        // the viewer's device id
    QString pub;       // its raw public key, standard Base64
    QString name;      // its name when it was paired
    double added = 0;  // when it was paired, seconds since 2001-01-01 00:00:00 UTC

    // Two entries are the same viewer when id and key agree.
    bool sameViewer(const PairedDevice& other) const { return id == other.id && pub == other.pub; }
    bool operator==(const PairedDevice&) const = default;
};

// Seconds since 1970 of the epoch that `added` counts from.
inline constexpr double pairedEpoch = 978'307'200.0;

// The stored form: a compact JSON array of objects with "id", "pub", "name" and "added".
QByteArray encodePairedList(const QList<PairedDevice>& list);
// Nothing unless the bytes are UTF-8 JSON holding such an array, every entry complete.
std::optional<QList<PairedDevice>> decodePairedList(const QByteArray& bytes);

} // namespace kestrow

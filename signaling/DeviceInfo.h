#pragma once
#include <QByteArray>
#include <QString>

namespace kestrow {

// One of the account's other devices, as the server lists it.
struct DeviceInfo {
    QString id;     // 16 hex digits, derived from `pub`
    QString name;   // the name it registered with
    QByteArray pub; // raw 32-byte Ed25519 public key

    bool operator==(const DeviceInfo&) const = default;
};

} // namespace kestrow

#pragma once
#include "core/DeviceIdentity.h"

#include <QString>
#include <optional>

// The maker's release key in a PEM file (PKCS #8, as `openssl genpkey -algorithm ed25519` writes).
namespace kestrow::release {

std::optional<DeviceIdentity> readKey(const QString& path, QString* error);
// A new key written to `path` (owner read and write only); nothing when it cannot be written.
std::optional<DeviceIdentity> makeKey(const QString& path, QString* error);

} // namespace kestrow::release

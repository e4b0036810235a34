#pragma once
#include <QString>

#include <optional>

namespace kestrow {

// Prepares two profiles of this computer for a demonstration session: the host profile lets
// itself be controlled, pairs the viewer profile and takes a fresh random unattended password,
// and the viewer profile remembers that password's key, so the viewer opens the host without a
// prompt on either side. Returns the host's device id; nothing when a secret could not be stored.
std::optional<QString> pairForDemo(const QString& hostProfile, const QString& viewerProfile, const QString& hostName);

} // namespace kestrow

#pragma once
#include "SecretStore.h"

#include <QByteArray>
#include <QString>

// The desktop's Secret Service through libsecret: one schema with the attributes "service" and
// "account", binary values. Every call is synchronous and safe to make without a running service.
namespace kestrow::keyring {

// A locked item is unlocked first, prompting as the service decides; a dismissed prompt, a
// locked item or a service that cannot be reached is `unavailable`, never `missing`.
SecretLookup lookup(const QString& service, const QString& account);
// Replaces the item with the same service and account; false when nothing was stored.
bool store(const QString& service, const QString& account, const QByteArray& bytes);
void clear(const QString& service, const QString& account);

} // namespace kestrow::keyring

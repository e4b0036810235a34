#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

// The desktop's Secret Service through libsecret: one schema with the attributes "service" and
// "account", binary values. Every call is synchronous and safe to make without a running service.
namespace kestrow::keyring {

std::optional<QByteArray> lookup(const QString& service, const QString& account);
bool store(const QString& service, const QString& account, const QByteArray& bytes);
void clear(const QString& service, const QString& account);

} // namespace kestrow::keyring

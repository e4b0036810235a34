#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrow {

// What a lookup found. `unavailable` means the store could not be asked (no Secret Service, a
// locked keyring, a dismissed prompt, an unreadable file): nothing is known about the item, and
// it must not be created or replaced on that account.
struct SecretLookup {
    enum class Status { found, missing, unavailable };
    Status status = Status::missing;
    QByteArray bytes; // when found
};

// Small secret byte strings by account name under one service name. The system back end is the
// desktop's Secret Service (libsecret); the file back end keeps one 0600 file per account in a
// 0700 folder of $XDG_DATA_HOME. Callers never see which one is in use.
struct SecretStore {
    QString service;
    bool fileBacked = false;

    SecretLookup lookup(const QString& account) const;
    // The item when found; nothing when missing or unavailable.
    std::optional<QByteArray> get(const QString& account) const;
    bool set(const QString& account, const QByteArray& bytes) const;
    void remove(const QString& account) const;

    std::optional<QString> getString(const QString& account) const;
    void setString(const QString& account, const QString& value) const;

    // The folder of the file back end.
    QString directory() const;
};

} // namespace kestrow

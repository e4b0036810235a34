#pragma once
// The administration commands. They work on the store directly; a running server notices their
// changes within a second and signs out or refuses the devices concerned.
#include "ServerConfig.h"
#include "Store.h"

#include <QString>
#include <QTextStream>

#include <optional>

namespace kestrow::server {

class Admin {
public:
    Admin(Store& store, const ServerConfig& config, QTextStream& out);

    bool createAccount(const QString& name);
    bool listAccounts();
    // The temporary password (also printed); the user must choose a new one at the first sign-in.
    std::optional<QString> addUser(const QString& account, const QString& email);
    std::optional<QString> resetPassword(const QString& email);
    // Writes a setup file ("server" and "accessKey") readable by its owner only; never overwrites.
    bool createAccessKey(const QString& account, const QString& setupFile, const QString& serverUrl,
                         const QString& label);
    bool listAccessKeys(const QString& account);
    bool revokeAccessKey(const QString& keyId);
    bool listDevices(const QString& account);
    bool signOut(const QString& deviceId);
    bool setSuspended(const QString& account, bool suspended);

    // Why the last command failed, as a sentence.
    const QString& error() const { return error_; }

private:
    std::optional<AccountRecord> findAccount(const QString& name);
    bool fail(const QString& text);

    Store& store_;
    const ServerConfig& config_;
    QTextStream& out_;
    QString error_;
};

// Writes a starter configuration with fresh secrets; never overwrites.
bool writeStarterConfig(const QString& path, QString* error);

} // namespace kestrow::server

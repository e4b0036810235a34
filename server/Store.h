#pragma once
// The server's persistent records and the storage interface behind which they live. The server and
// the administration commands use only this interface, so another database can replace SQLite.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kestrow::server {

using AccountId = qint64;

struct AccountRecord {
    AccountId id = 0;
    QString name;
    bool suspended = false;
};

struct UserRecord {
    qint64 id = 0;
    AccountId accountId = 0;
    QString email;         // normalised: trimmed, lower case
    QString passwordHash;  // PasswordHash format, never the password
    bool mustChange = false; // set by an administrator; cleared when the user picks a new one
};

// An account access key is derived from the server's secret and the key's salt; only the salt is
// stored, so the database alone reveals no key.
struct AccessKeyRecord {
    qint64 id = 0;
    AccountId accountId = 0;
    QByteArray salt;
    QString label;
    double created = 0;
    bool revoked = false;
};

// A device known to an account: enrolled by a signed-in user (userId), or joined with an access key
// (accessKeyId). A device signed out by an administrator stays out until someone signs in on it.
struct DeviceRecord {
    QString id;
    QByteArray pub;
    AccountId accountId = 0;
    QString name;
    std::optional<qint64> userId;
    std::optional<qint64> accessKeyId;
    bool signedOut = false;
    double lastSeen = 0;
    bool online = false;
};

class Store {
public:
    virtual ~Store() = default;

    // Nothing when the name is taken or the write fails.
    virtual std::optional<AccountRecord> createAccount(const QString& name, double now) = 0;
    virtual std::optional<AccountRecord> account(AccountId id) = 0;
    virtual std::optional<AccountRecord> accountByName(const QString& name) = 0;
    virtual std::vector<AccountRecord> accounts() = 0;
    virtual bool setSuspended(AccountId id, bool suspended) = 0;

    // Nothing when the e-mail is taken or the write fails.
    virtual std::optional<UserRecord> createUser(AccountId account, const QString& email,
                                                 const QString& passwordHash, bool mustChange) = 0;
    virtual std::optional<UserRecord> user(qint64 id) = 0;
    virtual std::optional<UserRecord> userByEmail(const QString& email) = 0;
    virtual std::vector<UserRecord> users(AccountId account) = 0;
    virtual bool setPassword(qint64 userId, const QString& passwordHash, bool mustChange) = 0;

    virtual std::optional<AccessKeyRecord> createAccessKey(AccountId account, const QByteArray& salt,
                                                           const QString& label, double now) = 0;
    virtual std::optional<AccessKeyRecord> accessKey(qint64 id) = 0;
    // Every key that is not revoked, of every account.
    virtual std::vector<AccessKeyRecord> activeAccessKeys() = 0;
    // All keys of one account, revoked ones included.
    virtual std::vector<AccessKeyRecord> accessKeys(AccountId account) = 0;
    virtual bool revokeAccessKey(qint64 id) = 0;

    virtual std::optional<DeviceRecord> device(const QString& id) = 0;
    // Every device, or those of one account; ordered by account, then id.
    virtual std::vector<DeviceRecord> devices(std::optional<AccountId> account) = 0;
    // Inserts or replaces the whole record.
    virtual bool saveDevice(const DeviceRecord& device) = 0;
    virtual bool setOnline(const QString& deviceId, bool online, double now) = 0;
    virtual bool clearOnline() = 0;

    // True when another process (an administration command) wrote since the previous call.
    virtual bool changedElsewhere() = 0;
};

// Opens or creates the SQLite database at `path`; nothing on failure, with the reason in `error`.
std::unique_ptr<Store> openSqliteStore(const QString& path, QString* error);
// Connects to PostgreSQL with a libpq connection string (`host=… dbname=… user=…` or a
// postgresql:// URI) and creates the tables when missing; nothing on failure, with the reason.
std::unique_ptr<Store> openPostgresStore(const QString& conninfo, QString* error);

} // namespace kestrow::server

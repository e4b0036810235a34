// The embedded SQLite implementation of Store.
#include "Sqlite.h"
#include "Store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace kestrow::server {
namespace {

using sqlite::Statement;

// Run at every opening: IF NOT EXISTS leaves existing tables as they are, so a column added here
// does not reach a database that already has the table. INTEGER PRIMARY KEY makes id the rowid,
// which the create methods rely on to read a new row back. In devices, user_id and access_key_id
// may be NULL, but a value must name an existing row.
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  suspended INTEGER NOT NULL DEFAULT 0,
  created REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  must_change INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access_keys (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  salt BLOB NOT NULL,
  label TEXT NOT NULL,
  created REAL NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  pub BLOB NOT NULL,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id),
  access_key_id INTEGER REFERENCES access_keys(id),
  signed_out INTEGER NOT NULL DEFAULT 0,
  last_seen REAL NOT NULL DEFAULT 0,
  online INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
PRAGMA user_version = 1;
)sql";

// The readers below fetch columns by position, so each list and its reader must change together:
// suspended is third here and s.integer(2) in readAccount. The trailing space lets sql() append a
// clause such as "WHERE id = ?".
constexpr std::string_view accountColumns = "SELECT id, name, suspended FROM accounts ";
constexpr std::string_view userColumns = "SELECT id, account_id, email, password_hash, must_change FROM users ";
constexpr std::string_view keyColumns = "SELECT id, account_id, salt, label, created, revoked FROM access_keys ";
constexpr std::string_view deviceColumns =
    "SELECT id, pub, account_id, name, user_id, access_key_id, signed_out, last_seen, online FROM devices ";

std::string sql(std::string_view columns, std::string_view rest) { return std::string(columns) + std::string(rest); }

AccountRecord readAccount(const Statement& s) { return {s.integer(0), s.text(1), s.integer(2) != 0}; }

UserRecord readUser(const Statement& s)
{
    return {s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4) != 0};
}

AccessKeyRecord readKey(const Statement& s)
{
    return {s.integer(0), s.integer(1), s.blob(2), s.text(3), s.real(4), s.integer(5) != 0};
}

// userId and accessKeyId keep NULL apart from 0.
DeviceRecord readDevice(const Statement& s)
{
    DeviceRecord d;
    d.id = s.text(0);
    d.pub = s.blob(1);
    d.accountId = s.integer(2);
    d.name = s.text(3);
    d.userId = s.optionalInteger(4);
    d.accessKeyId = s.optionalInteger(5);
    d.signedOut = s.integer(6) != 0;
    d.lastSeen = s.real(7);
    d.online = s.integer(8) != 0;
    return d;
}

// For queries on a primary key or a UNIQUE column, where at most one row can match. Nothing comes
// back both for no match and for a failed statement, which has then been logged. The caller names
// Record, since it cannot be deduced from the arguments.
template <typename Record, typename Reader>
std::optional<Record> one(Statement& s, Reader read)
{
    if (s.next())
        return read(s);
    return std::nullopt;
}

template <typename Record, typename Reader>
std::vector<Record> all(Statement& s, Reader read)
{
    std::vector<Record> rows;
    while (s.next())
        rows.push_back(read(s));
    return rows;
}

// Each method prepares its own Statement and finalizes it on return, so no open read outlives a
// call. They share the one connection in db_, so calls must not run on two threads at once, and
// the last row id or change count must be asked for straight after the statement it belongs to.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(sqlite::DatabasePtr db)
        : db_(std::move(db))
    {
    }

    // foreign_keys is a setting of the connection, not of the file, so it has to be given at each
    // opening.
    bool initialise()
    {
        // WAL lets the administration commands write while the server reads; NORMAL keeps commits
        // cheap, at the price of the last commits when the machine (not the process) fails.
        return sqlite::exec(db(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")
            && sqlite::exec(db(), schema);
    }

    // A taken name breaks the UNIQUE rule and makes run() fail, so no look-up is needed first.
    // Reading the new row back fills in column defaults, such as suspended = 0.
    std::optional<AccountRecord> createAccount(const QString& name, double now) override
    {
        Statement s(db(), "INSERT INTO accounts(name, created) VALUES(?, ?)");
        if (!s.bind(name, now).run())
            return std::nullopt;
        return account(sqlite3_last_insert_rowid(db()));
    }

    std::optional<AccountRecord> account(AccountId id) override
    {
        Statement s(db(), sql(accountColumns, "WHERE id = ?"));
        s.bind(id);
        return one<AccountRecord>(s, readAccount);
    }

    std::optional<AccountRecord> accountByName(const QString& name) override
    {
        Statement s(db(), sql(accountColumns, "WHERE name = ?"));
        s.bind(name);
        return one<AccountRecord>(s, readAccount);
    }

    std::vector<AccountRecord> accounts() override
    {
        Statement s(db(), sql(accountColumns, "ORDER BY name"));
        return all<AccountRecord>(s, readAccount);
    }

    bool setSuspended(AccountId id, bool suspended) override
    {
        Statement s(db(), "UPDATE accounts SET suspended = ? WHERE id = ?");
        // The count covers rows matched by WHERE even when the value stays the same: suspending a
        // suspended account gives 1 and true, an unknown id gives 0 and false.
        return s.bind(suspended, id).run() && sqlite3_changes(db()) == 1;
    }

    // An e-mail can be used once across all accounts, not once per account. An account id with no
    // row is refused by the foreign key.
    std::optional<UserRecord> createUser(AccountId account, const QString& email, const QString& passwordHash,
                                         bool mustChange) override
    {
        Statement s(db(), "INSERT INTO users(account_id, email, password_hash, must_change) VALUES(?, ?, ?, ?)");
        if (!s.bind(account, email, passwordHash, mustChange).run())
            return std::nullopt;
        return user(sqlite3_last_insert_rowid(db()));
    }

    std::optional<UserRecord> user(qint64 id) override
    {
        Statement s(db(), sql(userColumns, "WHERE id = ?"));
        s.bind(id);
        return one<UserRecord>(s, readUser);
    }

    std::optional<UserRecord> userByEmail(const QString& email) override
    {
        Statement s(db(), sql(userColumns, "WHERE email = ?"));
        s.bind(email);
        return one<UserRecord>(s, readUser);
    }

    std::vector<UserRecord> users(AccountId account) override
    {
        Statement s(db(), sql(userColumns, "WHERE account_id = ? ORDER BY email"));
        s.bind(account);
        return all<UserRecord>(s, readUser);
    }

    // Hash and flag change in one statement, so no reader sees the new password with the old flag.
    bool setPassword(qint64 userId, const QString& passwordHash, bool mustChange) override
    {
        Statement s(db(), "UPDATE users SET password_hash = ?, must_change = ? WHERE id = ?");
        return s.bind(passwordHash, mustChange, userId).run() && sqlite3_changes(db()) == 1;
    }

    std::optional<AccessKeyRecord> createAccessKey(AccountId account, const QByteArray& salt, const QString& label,
                                                   double now) override
    {
        Statement s(db(), "INSERT INTO access_keys(account_id, salt, label, created) VALUES(?, ?, ?, ?)");
        if (!s.bind(account, salt, label, now).run())
            return std::nullopt;
        return accessKey(sqlite3_last_insert_rowid(db()));
    }

    std::optional<AccessKeyRecord> accessKey(qint64 id) override
    {
        Statement s(db(), sql(keyColumns, "WHERE id = ?"));
        s.bind(id);
        return one<AccessKeyRecord>(s, readKey);
    }

    std::vector<AccessKeyRecord> activeAccessKeys() override
    {
        Statement s(db(), sql(keyColumns, "WHERE revoked = 0 ORDER BY id"));
        return all<AccessKeyRecord>(s, readKey);
    }

    std::vector<AccessKeyRecord> accessKeys(AccountId account) override
    {
        Statement s(db(), sql(keyColumns, "WHERE account_id = ? ORDER BY id"));
        s.bind(account);
        return all<AccessKeyRecord>(s, readKey);
    }

    // The row stays, so devices that refer to the key keep a valid reference and accessKeys()
    // still lists it.
    bool revokeAccessKey(qint64 id) override
    {
        Statement s(db(), "UPDATE access_keys SET revoked = 1 WHERE id = ?");
        return s.bind(id).run() && sqlite3_changes(db()) == 1;
    }

    std::optional<DeviceRecord> device(const QString& id) override
    {
        Statement s(db(), sql(deviceColumns, "WHERE id = ?"));
        s.bind(id);
        return one<DeviceRecord>(s, readDevice);
    }

    std::vector<DeviceRecord> devices(std::optional<AccountId> account) override
    {
        if (account) {
            Statement s(db(), sql(deviceColumns, "WHERE account_id = ? ORDER BY id"));
            s.bind(*account);
            return all<DeviceRecord>(s, readDevice);
        }
        Statement s(db(), sql(deviceColumns, "ORDER BY account_id, id"));
        return all<DeviceRecord>(s, readDevice);
    }

    // On a known id, REPLACE deletes the old row and inserts a new one, so a column left out would
    // fall back to its default instead of keeping its value. An empty userId or accessKeyId is
    // stored as NULL.
    bool saveDevice(const DeviceRecord& d) override
    {
        Statement s(db(),
                    "INSERT OR REPLACE INTO devices(id, pub, account_id, name, user_id, access_key_id, signed_out, "
                    "last_seen, online) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
        return s.bind(d.id, d.pub, d.accountId, d.name, d.userId, d.accessKeyId, d.signedOut, d.lastSeen, d.online)
            .run();
    }

    // Unlike setSuspended(), this is true when no device has the id, as the update still succeeds.
    // last_seen is written on going offline as well as online.
    bool setOnline(const QString& deviceId, bool online, double now) override
    {
        Statement s(db(), "UPDATE devices SET online = ?, last_seen = ? WHERE id = ?");
        return s.bind(online, now, deviceId).run();
    }

    // Leaves last_seen alone, and is true when no device was online.
    bool clearOnline() override
    {
        Statement s(db(), "UPDATE devices SET online = 0 WHERE online != 0");
        return s.run();
    }

    // Compares with the version remembered by the previous call. With 5 remembered and 6 read,
    // this call returns true; the next one, finding 6 again, returns false.
    bool changedElsewhere() override
    {
        // data_version moves only when another connection commits.
        Statement s(db(), "PRAGMA data_version");
        // The remembered version stays, so a change missed here is reported by a later call.
        if (!s.next())
            return false;
        const qint64 version = s.integer(0);
        const bool changed = dataVersion_ && *dataVersion_ != version;
        dataVersion_ = version;
        return changed;
    }

private:
    sqlite3* db() const { return db_.get(); }

    sqlite::DatabasePtr db_;
    // Empty until the first successful read, which therefore reports no change.
    std::optional<qint64> dataVersion_;
};

} // namespace

// The order matters: the folder, then the file with its permissions, then SQLite, which would
// otherwise create the file with default permissions, then the tables.
std::unique_ptr<Store> openSqliteStore(const QString& path, QString* error)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return nullptr;
    }
    // Password hashes live here: a new database file is readable by its owner only.
    if (!info.exists()) {
        // NewOnly fails if the file appeared since the check, rather than taking over one with
        // other permissions. SQLite accepts the empty file as a new database; the end of this
        // block closes it before SQLite opens it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) {
            if (error)
                *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
            return nullptr;
        }
    }
    auto db = sqlite::open(path, error);
    if (!db)
        return nullptr;
    auto store = std::make_unique<SqliteStore>(std::move(db));
    if (!store->initialise()) {
        if (error)
            *error = QStringLiteral("cannot set up the database %1").arg(path);
        return nullptr;
    }
    store->changedElsewhere(); // remembers the current version
    return store;
}

} // namespace kestrow::server

// The PostgreSQL implementation of Store, shared by every server of a cluster. Writes other than a
// device's online state are announced with NOTIFY, so that each server sees an administrator's
// change, or one another server made, at its next look.
#include "Store.h"

#include "core/Log.h"

#include <libpq-fe.h>

#include <QByteArray>

#include <mutex>
#include <string>
#include <vector>

namespace kestrow::server {
namespace {

// Joined into the LISTEN and NOTIFY statements as a bare identifier, since neither accepts
// parameters. Servers with different names here would not hear each other.
constexpr const char* changesChannel = "kestrow_changes";

// Runs at every start. The advisory lock makes servers starting together take turns, because
// concurrent CREATE TABLE IF NOT EXISTS can still collide; it is released when the transaction
// ends. Existing tables are left untouched, so a column added here does not reach a database that
// already has the table.
constexpr std::string_view schema = R"sql(
SELECT pg_advisory_xact_lock(1700817);
CREATE TABLE IF NOT EXISTS accounts (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  suspended BOOLEAN NOT NULL DEFAULT FALSE,
  created DOUBLE PRECISION NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id BIGSERIAL PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  must_change BOOLEAN NOT NULL
);
CREATE TABLE IF NOT EXISTS access_keys (
  id BIGSERIAL PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  salt BYTEA NOT NULL,
  label TEXT NOT NULL,
  created DOUBLE PRECISION NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  pub BYTEA NOT NULL,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  user_id BIGINT REFERENCES users(id),
  access_key_id BIGINT REFERENCES access_keys(id),
  signed_out BOOLEAN NOT NULL DEFAULT FALSE,
  last_seen DOUBLE PRECISION NOT NULL DEFAULT 0,
  online BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
)sql";

// The read functions below fetch columns by position, so the order in these lists, in the
// RETURNING clauses and in the readers must change together.
constexpr std::string_view accountColumns = "SELECT id, name, suspended FROM accounts ";
constexpr std::string_view userColumns = "SELECT id, account_id, email, password_hash, must_change FROM users ";
constexpr std::string_view keyColumns = "SELECT id, account_id, salt, label, created, revoked FROM access_keys ";
constexpr std::string_view deviceColumns =
    "SELECT id, pub, account_id, name, user_id, access_key_id, signed_out, last_seen, online FROM devices ";

// The column lists end with a space, so `rest` can start directly with WHERE or ORDER BY.
std::string sql(std::string_view columns, std::string_view rest) { return std::string(columns) + std::string(rest); }

// libpq hands out a connection object even when connecting failed, and that one needs PQfinish
// too.
struct ConnectionCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};

// One parameter in text form; nothing stands for NULL.
using Param = std::optional<std::string>;

Param param(qint64 v) { return std::to_string(v); }
// A string literal passed to param() would land here, as a pointer converts to bool before it
// converts to QString; wrap text in a QString first.
Param param(bool v) { return std::string(v ? "t" : "f"); }
Param param(double v)
{
    // 17 significant digits bring every double back unchanged: 0.1 is sent as 0.10000000000000001
    // and parses to the same value.
    return QByteArray::number(v, 'g', 17).toStdString();
}
Param param(const QString& v) { return v.toStdString(); }
// PostgreSQL's hex form of BYTEA: the bytes 01 and ff become \x01ff.
Param param(const QByteArray& v) { return "\\x" + v.toHex().toStdString(); }
// Keeps an absent id as NULL, which the foreign keys accept, where 0 would have to name an
// existing row.
Param param(const std::optional<qint64>& v) { return v ? param(*v) : std::nullopt; }

// The rows of a query, read by column in text form.
class Rows {
public:
    // Takes ownership of the result and clears it when the last move of this object goes away.
    explicit Rows(PGresult* r = nullptr)
        : result_(r)
    {
    }
    // A statement that returns rows, including one with RETURNING, ends in TUPLES_OK, others in
    // COMMAND_OK. libpq returns a null result when it could not even build one, which counts as
    // failure.
    bool ok() const
    {
        const ExecStatusType s = result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
        return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
    }
    // A failed query has zero rows, so loops over the result need no separate check. The column
    // readers below do not check anything: `row` must be below count().
    int count() const { return ok() ? PQntuples(result_.get()) : 0; }
    // libpq gives the number as text, which is empty for statements that affect no rows and then
    // reads as 0.
    int changed() const { return ok() ? std::atoi(PQcmdTuples(result_.get())) : 0; }

    // NULL reads as an empty string here; use optionalInteger() where the difference matters.
    QString text(int row, int column) const { return QString::fromUtf8(PQgetvalue(result_.get(), row, column)); }
    qint64 integer(int row, int column) const { return std::atoll(PQgetvalue(result_.get(), row, column)); }
    double real(int row, int column) const { return std::atof(PQgetvalue(result_.get(), row, column)); }
    bool boolean(int row, int column) const { return PQgetvalue(result_.get(), row, column)[0] == 't'; }
    QByteArray blob(int row, int column) const
    {
        // Only the hex form is decoded, \x01ff giving the bytes 01 and ff; a value in another form
        // yields an empty array.
        const char* hex = PQgetvalue(result_.get(), row, column);
        return hex[0] == '\\' && hex[1] == 'x' ? QByteArray::fromHex(hex + 2) : QByteArray();
    }
    std::optional<qint64> optionalInteger(int row, int column) const
    {
        // Checked first, because libpq returns an empty string for NULL and integer() would turn
        // that into 0.
        if (PQgetisnull(result_.get(), row, column))
            return std::nullopt;
        return integer(row, column);
    }

private:
    std::unique_ptr<PGresult, ResultCloser> result_;
};

AccountRecord readAccount(const Rows& r, int i) { return {r.integer(i, 0), r.text(i, 1), r.boolean(i, 2)}; }

UserRecord readUser(const Rows& r, int i)
{
    return {r.integer(i, 0), r.integer(i, 1), r.text(i, 2), r.text(i, 3), r.boolean(i, 4)};
}

AccessKeyRecord readKey(const Rows& r, int i)
{
    return {r.integer(i, 0), r.integer(i, 1), r.blob(i, 2), r.text(i, 3), r.real(i, 4), r.boolean(i, 5)};
}

DeviceRecord readDevice(const Rows& r, int i)
{
    DeviceRecord d;
    d.id = r.text(i, 0);
    d.pub = r.blob(i, 1);
    d.accountId = r.integer(i, 2);
    d.name = r.text(i, 3);
    // NULL unless the device is tied to a user; the access key in the next column works the same
    // way.
    d.userId = r.optionalInteger(i, 4);
    d.accessKeyId = r.optionalInteger(i, 5);
    d.signedOut = r.boolean(i, 6);
    d.lastSeen = r.real(i, 7);
    d.online = r.boolean(i, 8);
    return d;
}

// Reads the first row. Nothing is returned both when no row matched and when the query failed;
// only the log tells these apart.
template <typename Record, typename Reader>
std::optional<Record> one(const Rows& rows, Reader read)
{
    if (rows.count() > 0)
        return read(rows, 0);
    return std::nullopt;
}

// Gives an empty list for a failed query as well as for one without matches.
template <typename Record, typename Reader>
std::vector<Record> all(const Rows& rows, Reader read)
{
    std::vector<Record> records;
    for (int i = 0; i < rows.count(); ++i)
        records.push_back(read(rows, i));
    return records;
}

// Holds a single connection for all calls. Each call blocks its thread until the database has
// answered, and calls from several threads wait for one another on mutex_.
class PostgresStore final : public Store {
public:
    explicit PostgresStore(std::string conninfo)
        : conninfo_(std::move(conninfo))
    {
    }

    // Must succeed before any other method is used: it opens the connection, creates missing
    // tables and begins listening for other servers' changes.
    bool open(QString* error)
    {
        // Waits for the connection attempt to finish. On failure the object is still there to read
        // the error message from.
        connection_.reset(PQconnectdb(conninfo_.c_str()));
        if (PQstatus(connection_.get()) != CONNECTION_OK) {
            if (error)
                *error = QStringLiteral("cannot connect to PostgreSQL: %1")
                             .arg(QString::fromUtf8(PQerrorMessage(connection_.get())).trimmed());
            return false;
        }
        // Sent as one string. PQexec stops at the first error and returns the last result, so
        // checking `r` covers all the statements. LISTEN comes after COMMIT, so it is a step of
        // its own.
        const std::string setUp = "BEGIN;" + std::string(schema) + "COMMIT; LISTEN " + changesChannel + ";";
        Rows r(PQexec(connection_.get(), setUp.c_str()));
        if (!r.ok()) {
            if (error)
                *error = QStringLiteral("cannot set up the PostgreSQL database: %1")
                             .arg(QString::fromUtf8(PQerrorMessage(connection_.get())).trimmed());
            return false;
        }
        return true;
    }

    std::optional<AccountRecord> createAccount(const QString& name, double now) override
    {
        // RETURNING delivers the new id and the column defaults in the same round trip. A name
        // already taken breaks the UNIQUE rule: the error is logged, no other server is notified
        // and the caller gets nothing.
        return one<AccountRecord>(change("INSERT INTO accounts(name, created) VALUES($1, $2) RETURNING id, name, "
                                         "suspended",
                                         {param(name), param(now)}),
                                  readAccount);
    }

    std::optional<AccountRecord> account(AccountId id) override
    {
        return one<AccountRecord>(query(sql(accountColumns, "WHERE id = $1"), {param(id)}), readAccount);
    }

    std::optional<AccountRecord> accountByName(const QString& name) override
    {
        return one<AccountRecord>(query(sql(accountColumns, "WHERE name = $1"), {param(name)}), readAccount);
    }

    std::vector<AccountRecord> accounts() override
    {
        // Byte order, as SQLite sorts, whatever the database's collation.
        return all<AccountRecord>(query(sql(accountColumns, "ORDER BY name COLLATE \"C\""), {}), readAccount);
    }

    bool setSuspended(AccountId id, bool suspended) override
    {
        // PostgreSQL counts matched rows, not altered ones, so setting the value an account
        // already has still returns true. False means an unknown id or a failed statement.
        return change("UPDATE accounts SET suspended = $1 WHERE id = $2", {param(suspended), param(id)}).changed() == 1;
    }

    std::optional<UserRecord> createUser(AccountId account, const QString& email, const QString& passwordHash,
                                         bool mustChange) override
    {
        // Nothing comes back for an email already in use by any account, or for an account id that
        // does not exist.
        return one<UserRecord>(change("INSERT INTO users(account_id, email, password_hash, must_change) "
                                      "VALUES($1, $2, $3, $4) RETURNING id, account_id, email, password_hash, must_change",
                                      {param(account), param(email), param(passwordHash), param(mustChange)}),
                               readUser);
    }

    std::optional<UserRecord> user(qint64 id) override
    {
        return one<UserRecord>(query(sql(userColumns, "WHERE id = $1"), {param(id)}), readUser);
    }

    std::optional<UserRecord> userByEmail(const QString& email) override
    {
        // The email is compared exactly as passed, without folding case, so callers must write and
        // look it up in the same form.
        return one<UserRecord>(query(sql(userColumns, "WHERE email = $1"), {param(email)}), readUser);
    }

    std::vector<UserRecord> users(AccountId account) override
    {
        return all<UserRecord>(query(sql(userColumns, "WHERE account_id = $1 ORDER BY email COLLATE \"C\""),
                                     {param(account)}),
                               readUser);
    }

    bool setPassword(qint64 userId, const QString& passwordHash, bool mustChange) override
    {
        // Hash and flag change in one statement, so no reader sees a new password with the old
        // flag.
        return change("UPDATE users SET password_hash = $1, must_change = $2 WHERE id = $3",
                      {param(passwordHash), param(mustChange), param(userId)})
                   .changed()
            == 1;
    }

    std::optional<AccessKeyRecord> createAccessKey(AccountId account, const QByteArray& salt, const QString& label,
                                                   double now) override
    {
        return one<AccessKeyRecord>(change("INSERT INTO access_keys(account_id, salt, label, created) "
                                           "VALUES($1, $2, $3, $4) RETURNING id, account_id, salt, label, created, revoked",
                                           {param(account), param(salt), param(label), param(now)}),
                                    readKey);
    }

    std::optional<AccessKeyRecord> accessKey(qint64 id) override
    {
        return one<AccessKeyRecord>(query(sql(keyColumns, "WHERE id = $1"), {param(id)}), readKey);
    }

    std::vector<AccessKeyRecord> activeAccessKeys() override
    {
        return all<AccessKeyRecord>(query(sql(keyColumns, "WHERE NOT revoked ORDER BY id"), {}), readKey);
    }

    std::vector<AccessKeyRecord> accessKeys(AccountId account) override
    {
        return all<AccessKeyRecord>(query(sql(keyColumns, "WHERE account_id = $1 ORDER BY id"), {param(account)}),
                                    readKey);
    }

    bool revokeAccessKey(qint64 id) override
    {
        // The row stays, since devices may refer to it; it only drops out of activeAccessKeys().
        // Revoking a key twice returns true both times.
        return change("UPDATE access_keys SET revoked = TRUE WHERE id = $1", {param(id)}).changed() == 1;
    }

    std::optional<DeviceRecord> device(const QString& id) override
    {
        return one<DeviceRecord>(query(sql(deviceColumns, "WHERE id = $1"), {param(id)}), readDevice);
    }

    std::vector<DeviceRecord> devices(std::optional<AccountId> account) override
    {
        // Without an account the list covers all of them, grouped by account.
        if (account)
            return all<DeviceRecord>(query(sql(deviceColumns, "WHERE account_id = $1 ORDER BY id COLLATE \"C\""),
                                           {param(*account)}),
                                     readDevice);
        return all<DeviceRecord>(query(sql(deviceColumns, "ORDER BY account_id, id COLLATE \"C\""), {}), readDevice);
    }

    bool saveDevice(const DeviceRecord& d) override
    {
        // Inserts the device or, if its id exists, overwrites every other column, including online
        // and last_seen. The caller must therefore pass a complete, current record, not just the
        // fields it wants to change.
        return change("INSERT INTO devices(id, pub, account_id, name, user_id, access_key_id, signed_out, last_seen, "
                      "online) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (id) DO UPDATE SET pub = "
                      "EXCLUDED.pub, account_id = EXCLUDED.account_id, name = EXCLUDED.name, user_id = "
                      "EXCLUDED.user_id, access_key_id = EXCLUDED.access_key_id, signed_out = EXCLUDED.signed_out, "
                      "last_seen = EXCLUDED.last_seen, online = EXCLUDED.online",
                      {param(d.id), param(d.pub), param(d.accountId), param(d.name), param(d.userId),
                       param(d.accessKeyId), param(d.signedOut), param(d.lastSeen), param(d.online)})
            .ok();
    }

    // A device's coming and going is the servers' own business: no other server needs to look again.
    bool setOnline(const QString& deviceId, bool online, double now) override
    {
        // Goes through query() and so sends no NOTIFY. An id that matches no device still returns
        // true, because the statement itself succeeded.
        return query("UPDATE devices SET online = $1, last_seen = $2 WHERE id = $3",
                     {param(online), param(now), param(deviceId)})
            .ok();
    }

    // Clears the flag for devices of every server using this database, so it suits only a server
    // that has the store to itself. The WHERE clause spares rows that are already offline.
    bool clearOnline() override { return query("UPDATE devices SET online = FALSE WHERE online", {}).ok(); }

    bool changedElsewhere() override
    {
        std::lock_guard lock(mutex_);
        PGconn* c = connection_.get();
        // Reads what has arrived without waiting for more. It fails when the connection is lost;
        // after a successful reconnect the answer below is true, since notifications may have been
        // missed.
        if (!PQconsumeInput(c) && !reconnect())
            return false;
        return takeNotifications();
    }

private:
    // Runs one statement; a lost connection is opened again once and the statement repeated.
    Rows query(const std::string& text, const std::vector<Param>& params)
    {
        std::lock_guard lock(mutex_);
        Rows rows = run(text, params);
        // Only a lost connection leads to a second attempt. An SQL error, such as a duplicate
        // name, leaves the connection intact and is just logged.
        if (!rows.ok() && PQstatus(connection_.get()) == CONNECTION_BAD && reconnect())
            rows = run(text, params);
        if (!rows.ok())
            klog(QStringLiteral("server: PostgreSQL: %1").arg(QString::fromUtf8(PQerrorMessage(connection_.get())).trimmed()));
        return rows;
    }

    // A write the other servers are told about.
    Rows change(const std::string& text, const std::vector<Param>& params)
    {
        Rows rows = query(text, params);
        // The write has committed on its own by now, so a server that looks again on the
        // notification finds it. A failed write is not announced, while a failed NOTIFY is logged
        // and leaves the write's result as it is.
        if (rows.ok()) {
            const std::string notify = std::string("NOTIFY ") + changesChannel;
            query(notify, {});
        }
        return rows;
    }

    // Needs mutex_ held, as do reconnect() and takeNotifications().
    Rows run(const std::string& text, const std::vector<Param>& params)
    {
        // These pointers lead into the strings of `params`, which must stay unchanged until
        // PQexecParams returns. A null pointer is sent as NULL.
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Param& p : params)
            values.push_back(p ? p->c_str() : nullptr);
        // No parameter types are given, so the server infers them from the statement; the final 0
        // asks for results as text, which Rows expects.
        return Rows(PQexecParams(connection_.get(), text.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0));
    }

    bool reconnect()
    {
        PQreset(connection_.get());
        if (PQstatus(connection_.get()) != CONNECTION_OK)
            return false;
        // PQreset opens a new session, and the old session's LISTEN ended with it.
        const std::string listen = std::string("LISTEN ") + changesChannel;
        Rows r(PQexec(connection_.get(), listen.c_str()));
        // What changed while it was away is not known: every server looks again.
        reconnected_ = true;
        return r.ok();
    }

    // True when a notification came from another session (or one may have been missed).
    bool takeNotifications()
    {
        // Reads and clears the flag in one step, so each reconnect is reported once.
        bool changed = std::exchange(reconnected_, false);
        // PostgreSQL delivers a NOTIFY to the session that sent it too. Comparing process ids
        // drops those, or each of this server's own writes would look like a change made
        // elsewhere.
        const int self = PQbackendPID(connection_.get());
        // Empties the whole queue: three notifications from other servers still give a single
        // true, and the next call starts afresh.
        while (PGnotify* n = PQnotifies(connection_.get())) {
            if (n->be_pid != self)
                changed = true;
            PQfreemem(n);
        }
        return changed;
    }

    std::string conninfo_;
    // Guards connection_ and reconnected_: libpq does not allow two threads to use one connection
    // at the same time.
    std::recursive_mutex mutex_;
    ConnectionPtr connection_;
    // Set by reconnect() and held until takeNotifications() reports it, even if a statement rather
    // than changedElsewhere() caused the reconnect.
    bool reconnected_ = false;
};

} // namespace

// Hands out only a store whose tables exist and whose session is listening; otherwise the
// half-open one is destroyed here, closing its connection.
std::unique_ptr<Store> openPostgresStore(const QString& conninfo, QString* error)
{
    auto store = std::make_unique<PostgresStore>(conninfo.toStdString());
    if (!store->open(error))
        return nullptr;
    store->changedElsewhere(); // what came before does not count
    return store;
}

} // namespace kestrow::server

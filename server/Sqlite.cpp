/*
 * Wraps a SQLite connection, its statements and its transactions so that each is released when its
 * owner goes. A Statement is prepared in its constructor, bound, then stepped by next() or run().
 * A failure is logged and kept in failed_, after which both return false, so a caller can test
 * just the last call of a chain. Columns may be read only after next() returned true. A
 * Transaction works on the connection it is given through exec().
 */
#include "Sqlite.h"

#include "core/Log.h"

#include <sqlite3.h>

namespace kestrow::server::sqlite {
namespace {

void logError(sqlite3* db, const char* what)
{
    klog(QStringLiteral("server: database: %1: %2").arg(QLatin1String(what), QString::fromUtf8(sqlite3_errmsg(db))));
}

} // namespace

// With statements still open, close_v2 puts off the real closing until the last one is finalized.
void DatabaseCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

DatabasePtr open(const QString& path, QString* error)
{
    sqlite3* raw = nullptr;
    // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use it at the
    // same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &raw, flags, nullptr);
    // Owned before the check, because a failed open usually still yields a handle that must be
    // closed; raw is null only when memory ran out.
    DatabasePtr db(raw);
    if (rc != SQLITE_OK) {
        if (error)
            *error = raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QStringLiteral("out of memory");
        return nullptr;
    }
    // The administration commands write from another process while the server runs.
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

bool exec(sqlite3* db, std::string_view sql)
{
    const std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        logError(db, "exec");
        return false;
    }
    return true;
}

Statement::Statement(sqlite3* db, std::string_view sql)
    : db_(db)
{
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &statement_, nullptr) != SQLITE_OK)
        fail("prepare");
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::fail(const char* what) const
{
    logError(db_, what);
    const_cast<Statement*>(this)->failed_ = true;
}

void Statement::bindOne(int index, qint64 value)
{
    if (statement_ && sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        fail("bind");
}

void Statement::bindOne(int index, double value)
{
    if (statement_ && sqlite3_bind_double(statement_, index, value) != SQLITE_OK)
        fail("bind");
}

void Statement::bindOne(int index, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // The bytes die with this call, so SQLITE_TRANSIENT makes SQLite take its own copy.
    if (statement_ && sqlite3_bind_text(statement_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail("bind");
}

void Statement::bindOne(int index, const QByteArray& value)
{
    if (statement_ && sqlite3_bind_blob(statement_, index, value.constData(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail("bind");
}

void Statement::bindOne(int index, const std::optional<qint64>& value)
{
    if (value) {
        bindOne(index, *value);
    } else if (statement_ && sqlite3_bind_null(statement_, index) != SQLITE_OK) {
        fail("bind");
    }
}

bool Statement::next()
{
    if (!statement_ || failed_)
        return false;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        fail("step");
    return false;
}

bool Statement::run()
{
    if (!statement_ || failed_)
        return false;
    int rc;
    while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        fail("step");
        return false;
    }
    return true;
}

qint64 Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

QString Statement::text(int column) const
{
    // Fetched before the length: this call may convert the value to UTF-8, and
    // sqlite3_column_bytes then counts the converted bytes.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(statement_, column));
}

QByteArray Statement::blob(int column) const
{
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return QByteArray(data, sqlite3_column_bytes(statement_, column));
}

std::optional<qint64> Statement::optionalInteger(int column) const
{
    // integer() would turn NULL into 0, so the type is asked first.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return integer(column);
}

Transaction::Transaction(sqlite3* db)
    : db_(db)
{
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at a
    // later write.
    begun_ = exec(db, "BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (begun_ && !done_)
        exec(db_, "ROLLBACK");
}

bool Transaction::commit()
{
    if (!begun_ || done_)
        return false;
    // A failed COMMIT leaves done_ false, so the destructor still rolls back.
    done_ = exec(db_, "COMMIT");
    return done_;
}

} // namespace kestrow::server::sqlite

#pragma once
// Thin owning wrappers around the SQLite C API: a database handle and prepared statements.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrow::server::sqlite {

struct DatabaseCloser {
    void operator()(sqlite3* db) const;
};
using DatabasePtr = std::unique_ptr<sqlite3, DatabaseCloser>;

// Opens (creating when missing) the database file; nothing on failure, with the reason in `error`.
DatabasePtr open(const QString& path, QString* error);

// Runs SQL that returns no rows (several statements allowed). Logs and returns false on failure.
bool exec(sqlite3* db, std::string_view sql);

// One prepared statement. Parameters are bound in order with bind(); next() steps through rows.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    template <typename... Args>
    Statement& bind(const Args&... args)
    {
        int index = 1;
        (bindOne(index++, args), ...);
        return *this;
    }

    // True while a row is available.
    bool next();
    // Steps to the end; true when the statement completed without error.
    bool run();

    qint64 integer(int column) const;
    double real(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    std::optional<qint64> optionalInteger(int column) const;

private:
    void bindOne(int index, qint64 value);
    void bindOne(int index, int value) { bindOne(index, qint64(value)); }
    void bindOne(int index, bool value) { bindOne(index, qint64(value ? 1 : 0)); }
    void bindOne(int index, double value);
    void bindOne(int index, const QString& value);
    void bindOne(int index, const QByteArray& value);
    void bindOne(int index, const std::optional<qint64>& value);
    void fail(const char* what) const;

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    bool failed_ = false;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    bool commit();

private:
    sqlite3* db_;
    bool begun_ = false;
    bool done_ = false;
};

} // namespace kestrow::server::sqlite

#pragma once
// When the tests run with a PostgreSQL server (KESTROW_TEST_POSTGRES, set by
// scripts/with-postgres.sh), a schema of the test's own there, dropped at the end, so that every
// server test runs against PostgreSQL as well as SQLite.
#include <QString>

namespace kestrow::server::test {

class TestSchema {
public:
    TestSchema();
    ~TestSchema();
    TestSchema(const TestSchema&) = delete;
    TestSchema& operator=(const TestSchema&) = delete;

    static bool available();
    bool active() const { return !name_.isEmpty(); }
    // The connection string of the schema (empty when inactive).
    QString conninfo() const;

private:
    static bool exec(const QString& sql);
    QString name_;
};

} // namespace kestrow::server::test

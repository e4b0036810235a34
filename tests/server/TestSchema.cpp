/*
 * Gives each object a PostgreSQL schema of its own for its lifetime, if the environment names a
 * server. Connections made with conninfo() land in that schema through the search path, while
 * creating and dropping it use short connections of their own.
 */
#include "TestSchema.h"

#include "core/KestrowCrypto.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>

namespace kestrow::server::test {
namespace {

QByteArray base() { return qgetenv("KESTROW_TEST_POSTGRES"); }

} // namespace

bool TestSchema::available() { return !base().isEmpty(); }

TestSchema::TestSchema()
{
    if (!available())
        return;
    const QString name = QStringLiteral("t_") + crypto::hex(crypto::random(8));
    // The name is kept only on success, so after a failure active() is false and the destructor
    // drops nothing.
    if (exec(QStringLiteral("CREATE SCHEMA %1").arg(name)))
        name_ = name;
    else
        ADD_FAILURE() << "cannot create a schema in " << base().toStdString();
}

TestSchema::~TestSchema()
{
    if (active())
        exec(QStringLiteral("SET client_min_messages = warning; DROP SCHEMA %1 CASCADE").arg(name_));
}

QString TestSchema::conninfo() const
{
    if (!active())
        return {};
    return QString::fromUtf8(base()) + QStringLiteral(" options='-csearch_path=%1'").arg(name_);
}

bool TestSchema::exec(const QString& sql)
{
    const std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(base().constData()), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK)
        return false;
    const std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.toUtf8().constData()), PQclear);
    // For several statements in one string PQexec returns the last one's result; a query returning
    // rows would count as failure.
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

} // namespace kestrow::server::test

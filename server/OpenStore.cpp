/*
 * Passes the chosen backend's result straight on: a PostgreSQL failure never falls back to SQLite.
 */
#include "OpenStore.h"

namespace kestrow::server {

std::unique_ptr<Store> openStore(const ServerConfig& config, QString* error)
{
    if (!config.postgres.isEmpty())
        return openPostgresStore(config.postgres, error);
    return openSqliteStore(config.database, error);
}

} // namespace kestrow::server

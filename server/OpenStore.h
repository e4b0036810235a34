#pragma once
// The store the configuration names: PostgreSQL when `postgres` is set, else the SQLite file.
#include "ServerConfig.h"
#include "Store.h"

namespace kestrow::server {

std::unique_ptr<Store> openStore(const ServerConfig& config, QString* error);

} // namespace kestrow::server

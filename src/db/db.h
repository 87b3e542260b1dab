// Opens quorvel.db: the pool, the connection settings and the schema migrations.
#pragma once

#include <filesystem>
#include <memory>

#include "../error.h"
#include "pool.h"

namespace quorvel::db {

// Creates the parent folder, opens the pool (one connection is tried at once), migrates, logs
// "db.ready". IoError when the folder cannot be made, DatabaseError for everything else.
Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path, PoolOptions opts = {});

}  // namespace quorvel::db

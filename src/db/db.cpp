/*
 * Opens the database for the program: it makes the parent folder, creates the pool, runs the
 * embedded migrations on one leased connection, and closes the pool again on any failure.
 */
#include "db.h"

#include "../logging.h"
#include "migrations.h"

namespace quorvel::db {

Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path, PoolOptions opts) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::from_io(ec));
  }
  auto pool = Pool::create(path, std::move(opts));
  // Declared outside the block so the lease is given back before the pool is closed or returned.
  VoidResult migrated;
  {
    auto lease = pool->acquire();
    if (!lease) {
      pool->close();
      return fail(lease.error());
    }
    migrated = run_migrations(**lease, embedded_migrations());
  }
  if (!migrated) {
    pool->close();
    return fail(migrated.error());
  }
  logging::info("quorvel_desktop_lib::db", "db.ready", {{"path", path.string()}});
  return pool;
}

}  // namespace quorvel::db

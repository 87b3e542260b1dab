/*
 * Applies versioned SQL migrations and records each one in the schema_migrations table with a
 * SHA-384 checksum of its text. run_migrations creates that table if needed and refuses to go on
 * if any row has success false. It also refuses if a recorded version is absent from the given
 * list, or if a recorded checksum differs from the current text. Versions not yet recorded run in
 * span order: each script runs between BEGIN and COMMIT together with its record row, and the
 * elapsed time is written afterwards.
 */
#include "migrations.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <chrono>
#include <map>

namespace quorvel::db {

// The copy in embedded_migrations takes its length from size rather than searching for a
// terminator, so every byte of sql is kept, including CR LF.
struct EmbeddedMigration {
  long long version;
  const char* description;
  const char* sql;
  size_t size;
};
extern const EmbeddedMigration kEmbeddedMigrations[];
extern const size_t kEmbeddedMigrationCount;

const std::vector<Migration>& embedded_migrations() {
  // A function-local static, built once on the first call with initialisation the language makes
  // thread-safe; every later call returns the same vector.
  static const std::vector<Migration> list = [] {
    std::vector<Migration> v;
    for (size_t i = 0; i < kEmbeddedMigrationCount; ++i) {
      const auto& m = kEmbeddedMigrations[i];
      v.push_back({m.version, m.description, std::string(m.sql, m.size)});
    }
    return v;
  }();
  return list;
}

// This is the checksum that run_migrations stores and compares, so any change to the text, even
// line endings, changes these bytes.
std::array<unsigned char, 48> sha384(std::string_view text) {
  std::array<unsigned char, 48> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha384(), nullptr);
  return out;
}

VoidResult run_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto r = conn.exec_script("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                                "    version BIGINT PRIMARY KEY,\n"
                                "    description TEXT NOT NULL,\n"
                                "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                "    success BOOLEAN NOT NULL,\n"
                                "    checksum BLOB NOT NULL,\n"
                                "    execution_time BIGINT NOT NULL\n"
                                ");");
      !r)
    return r;

  // ORDER BY with LIMIT reports the lowest such version: with failed rows 3 and 5, the message
  // names 3.
  auto dirty = conn.fetch_all("SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return fail(dirty.error());
  if (!dirty->empty())
    return fail(AppError::from_db_error(
        fmt::format("migration {} is partially applied; fix and remove row from `schema_migrations` table",
                    dirty->front().at(0).i)));

  auto applied_rows = conn.fetch_all("SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!applied_rows) return fail(applied_rows.error());
  std::map<int64_t, std::string> applied;
  // Column 1 is read through s, which fetch_all fills with blob bytes as well as text.
  for (const Row& r : *applied_rows) applied[r.at(0).i] = r.at(1).s;

  // For example, a recorded version 9 checked against a list holding 1 to 8 stops the run here,
  // before anything is applied.
  for (const auto& [version, sum] : applied) {
    bool known = false;
    for (const Migration& m : migrations) known = known || m.version == version;
    if (!known)
      return fail(AppError::from_db_error(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
  }

  for (const Migration& m : migrations) {
    const auto digest = sha384(m.sql);
    // The digest becomes a 48-byte string so that it compares directly with the stored blob read
    // back into std::string.
    const std::string digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (auto it = applied.find(m.version); it != applied.end()) {
      if (it->second != digest_bytes)
        return fail(AppError::from_db_error(
            fmt::format("migration {} was previously applied but has been modified", m.version)));
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = conn.exec_script("BEGIN"); !r) return r;
    // Rolls back and drops the result of the rollback itself, then wraps the original error with
    // the version number.
    auto rollback_with = [&](const AppError& e) {
      (void)conn.exec_script("ROLLBACK");
      return fail(AppError::from_db_error(fmt::format("while executing migration {}: {}", m.version, e.text())));
    };
    if (auto r = conn.exec_script(m.sql.c_str()); !r) return rollback_with(r.error());
    // The row commits only together with the script, so success is TRUE here. execution_time
    // starts at -1 and is filled in after COMMIT.
    auto ins = conn.execute(
        "INSERT INTO schema_migrations ( version, description, success, checksum, execution_time ) "
        "VALUES ( ?1, ?2, TRUE, ?3, -1 )",
        {m.version, m.description, Blob{digest_bytes}});
    if (!ins) return rollback_with(ins.error());
    if (auto r = conn.exec_script("COMMIT"); !r) return rollback_with(r.error());
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // This update runs after COMMIT and outside the transaction, so if it fails the migration
    // stays applied with -1 recorded.
    if (auto r = conn.execute("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2", {ns, m.version});
        !r)
      return fail(r.error());
  }
  return {};
}

}  // namespace quorvel::db

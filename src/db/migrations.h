// Versioned schema migrations, embedded byte for byte, with a record table of what was applied.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"
#include "pool.h"

namespace quorvel::db {

struct Migration {
  int64_t version;
  std::string description;
  std::string sql;  // exact text, CR LF kept
};

// The migrations built into the program, in ascending version.
const std::vector<Migration>& embedded_migrations();

// SHA-384 of the text, 48 bytes.
std::array<unsigned char, 48> sha384(std::string_view text);

inline constexpr const char* kMigrationTable = "schema_migrations";

// Brings the database up to date: refuses a failed, unknown or changed migration, then applies the
// missing ones in ascending version, each in its own transaction.
VoidResult run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace quorvel::db

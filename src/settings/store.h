// The settings as key/value text pairs in the table `settings`, read fresh on every load.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "../error.h"
#include "settings.h"

namespace quorvel::db {
class Pool;
}

namespace quorvel::settings {

class SettingsStore {
 public:
  explicit SettingsStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Defaults overlaid with the stored rows.
  Result<Settings> load_all() const;
  // Writes every present field in one transaction, then returns a fresh load.
  Result<Settings> update(const SettingsUpdate& u) const;

 private:
  std::shared_ptr<db::Pool> pool_;
};

namespace store {
using quorvel::settings::SettingsStore;
// True exactly for "1", "yes", "true" in any ASCII letter case.
bool parse_bool_setting(std::string_view text);
// Optional "+", then ASCII digits, at most 4294967295.
std::optional<uint32_t> parse_count_setting(std::string_view text);
}  // namespace store

}  // namespace quorvel::settings

// Finds the perfect hash for a set of asset paths: used by the build's table generator and by
// tests that build small tables of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asset_table.h"

namespace quorvel::context {

struct AssetLayout {
  uint32_t seed = 0;
  std::vector<int32_t> slots;  // entry index per slot, -1 when empty
};

// The smallest slot count (from the number of paths up) for which some seed maps every path to a
// slot of its own. Paths must be distinct.
inline std::optional<AssetLayout> find_asset_layout(const std::vector<std::string>& paths) {
  if (paths.empty()) return AssetLayout{0, {-1}};
  for (size_t n = paths.size(); n <= paths.size() * 8; ++n) {
    for (uint32_t seed = 0; seed < 20000; ++seed) {
      std::vector<int32_t> slots(n, -1);
      bool ok = true;
      for (size_t i = 0; i < paths.size() && ok; ++i) {
        int32_t& s = slots[AssetTable::asset_hash(seed, paths[i]) % n];
        if (s >= 0) ok = false;
        else s = static_cast<int32_t>(i);
      }
      if (ok) return AssetLayout{seed, std::move(slots)};
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::context

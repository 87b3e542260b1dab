// The page files compiled into the program: each stored as a raw Brotli stream, found by request
// path through a perfect hash fixed at build time, plus the digests of the page's script files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::context {

struct AssetEntry {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // raw Brotli stream
  size_t size;
};

// Inline-script digests of one page ("'sha256-…'" texts).
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // Perfect hash: slots[asset_hash(seed, path) % slots.size()] is the entry's index, -1 when empty.
  std::span<const int32_t> slots;
  uint32_t seed = 0;
  // Digests of the script files as served, the lazily loaded chunk's first.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;

  // One hash, one key comparison.
  const AssetEntry* find(std::string_view path) const {
    if (slots.empty()) return nullptr;
    int32_t i = slots[asset_hash(seed, path) % slots.size()];
    if (i < 0 || static_cast<size_t>(i) >= entries.size() || entries[i].path != path) return nullptr;
    return &entries[i];
  }
  std::span<const std::string_view> inline_hashes(std::string_view page) const {
    for (const auto& p : page_script_hashes)
      if (p.path == page) return p.hashes;
    return {};
  }

  // FNV-1a over the seed's bytes and then the path.
  static constexpr uint32_t asset_hash(uint32_t seed, std::string_view s) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 4; ++i) h = (h ^ ((seed >> (8 * i)) & 0xFFu)) * 16777619u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }
};

// The decompressed bytes of an entry; nullopt when its stream is not valid Brotli.
std::optional<std::string> decompress(const AssetEntry& e);

// The table the build generated from the page.
const AssetTable& embedded_asset_table();

}  // namespace quorvel::context

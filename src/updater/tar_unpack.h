// Unpacks an update package (a tar archive) into an empty folder. Only regular files, folders and
// symbolic links that stay inside the folder are taken; absolute paths, ".." and every other kind
// of entry are refused, and nothing is ever written through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quorvel::updater {

struct UnpackLimits {
  uint64_t max_total_bytes = 4ull << 30;  // file contents altogether
  uint64_t max_entries = 100'000;
};

// Reads the archive from `archive` (from its start) into `dest`, which must exist and be empty.
// On failure `dest` may hold part of the archive; the caller removes it.
tl::expected<void, std::string> unpack_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                           const UnpackLimits& limits = {});

}  // namespace quorvel::updater

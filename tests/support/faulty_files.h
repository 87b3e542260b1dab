// A file system for tests that fails every write to chosen files with a chosen error, as a full
// disk or a failing device would; everything else reaches the real files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file.h"

namespace quorvel::test {

class FaultyFiles final : public platform::FileSystem {
 public:
  // Writes to `path` (as the code under test names it) fail with `err` from now on.
  void fail_writes(const std::filesystem::path& path, int err);

  std::unique_ptr<platform::WritableFile> create_at(int dir, const std::filesystem::path& name, platform::Create how,
                                                    unsigned perms) override;
  std::unique_ptr<platform::ReadableFile> open(const std::filesystem::path& path) override;

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, int> failing_;
};

}  // namespace quorvel::test

// A file system for tests that fails every write to chosen files with a chosen error, as a full
// disk or a failing device would; everything else reaches the real files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file.h"

namespace quorvel::test {

// The free space of a small disk: the files it holds share what is left.
class Room {
 public:
  // From now on at most `bytes` more reach the disk; 0 fills it.
  void set_left(uint64_t bytes);
  // Takes up to `want` bytes; how many there was room for.
  uint64_t take(uint64_t want);

 private:
  std::mutex mu_;
  uint64_t left_ = UINT64_MAX;
};

// What a file's data syncs came to: how many there were, and the error the next ones fail with.
class Syncs {
 public:
  void fail_with(int err);
  // Counts one; false with errno set when failing.
  bool sync();
  int count();

 private:
  std::mutex mu_;
  int count_ = 0, err_ = 0;
};

class FaultyFiles final : public platform::FileSystem {
 public:
  // Data syncs of the file created at `path` from now on are counted (and can be made to fail).
  std::shared_ptr<Syncs> syncs(const std::filesystem::path& path);
  // Writes to `path` (as the code under test names it) fail with `err` from now on.
  void fail_writes(const std::filesystem::path& path, int err);
  // Files created in `folder` from now on lie on a disk of their own, whose free space is the
  // room returned (unlimited until set). As on a full disk, a write that does not fit writes what
  // fits and fails with ENOSPC; bytes rewritten within a file need no room.
  std::shared_ptr<Room> disk(const std::filesystem::path& folder);

  std::unique_ptr<platform::WritableFile> create_at(int dir, const std::filesystem::path& name, platform::Create how,
                                                    unsigned perms) override;
  std::unique_ptr<platform::ReadableFile> open(const std::filesystem::path& path) override;

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, int> failing_;
  std::map<std::filesystem::path, std::shared_ptr<Room>> disks_;
  std::map<std::filesystem::path, std::shared_ptr<Syncs>> syncs_;
};

}  // namespace quorvel::test

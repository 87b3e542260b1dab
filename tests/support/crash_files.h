// A file system for tests that forgets at a simulated power cut whatever was not synced, as the
// storage tests of embedded databases model a disk: each file's bytes go back to those of its last
// data sync, and each folder's entries (files made, renamed over, removed) to those of its last
// folder sync. The files are real ones in real folders, so the program reads them as it would;
// crash() puts them back as the disk would hold them after the cut. What the test itself made
// before is on the disk already, and so is what the program writes around this file system (its
// database syncs itself).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace quorvel::test {

class CrashFiles final : public platform::FileSystem {
 public:
  // The power is cut now. Every file the program had open fails from then on (EIO): it is gone.
  void crash();
  // Every sync from now on is answered `err` by the disk, which then keeps nothing of it; 0: they
  // succeed.
  void fail_syncs(int err);
  // Removals of `path` fail with `err` (EPERM: an immutable file); 0 lets them again.
  void refuse_removal(const std::filesystem::path& path, int err);
  // Creating `path` fails with `err`; 0 lets it again.
  void refuse_creation(const std::filesystem::path& path, int err);

  std::unique_ptr<platform::WritableFile> create_at(int dir, const std::filesystem::path& name, platform::Create how,
                                                    unsigned perms) override;
  std::unique_ptr<platform::ReadableFile> open(const std::filesystem::path& path) override;
  std::unique_ptr<platform::FileInPlace> open_in_place(const std::filesystem::path& path, bool writable) override;
  bool remove(const std::filesystem::path& path) override;
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool sync_folder(const std::filesystem::path& dir) override;

  // For the files below: a data sync of the file open as `fd` (node `ino`, opened before the
  // crash numbered `era`).
  bool sync_file(int fd, ino_t ino, int era);
  // False with EIO once a crash came after the file was opened.
  bool alive(int era);

 private:
  // A file's bytes as of its last data sync, and its name now.
  struct Node {
    std::string synced;
    std::filesystem::path path;
    bool dirty = false;
  };
  // A change of a folder's entries not yet synced.
  struct Change {
    enum Kind { Made, Renamed, Removed } kind;
    std::filesystem::path name, from;     // Renamed: from `from` to `name`
    std::optional<std::string> replaced;  // what `name` held before, on the disk (Renamed, Removed)
  };
  std::string on_disk_locked(const std::filesystem::path& path);
  void seen_locked(ino_t ino, const std::filesystem::path& path, std::string synced);
  void changed_locked(const std::filesystem::path& name, Change c);

  std::mutex mu_;
  int era_ = 0, sync_err_ = 0;
  std::map<ino_t, Node> nodes_;
  std::map<std::filesystem::path, std::vector<Change>> unsynced_;  // by folder
  std::map<std::filesystem::path, int> refused_removals_, refused_creations_;
};

}  // namespace quorvel::test

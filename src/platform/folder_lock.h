// One lock of a folder between copies of the program: an flock of the folder itself, which no file
// operation inside it (a restore, a sync, a clean-up) can undo. Where the file system refuses locks on
// folders (NFS emulates flock with byte-range locks, which need a descriptor open for writing), a lock
// file opened for writing inside the folder stands in. Whether a folder can be locked is a property of
// its file system, so every copy on one file system takes the same lock. The system ends a lock with
// its descriptors, so a killed holder leaves none behind.
#pragma once

#include <sys/file.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "../time.h"
#include "file.h"

namespace quorvel::platform {

// flock(2); a test's may refuse folders as NFS does.
using FlockCall = int (*)(int fd, int operation);

// The process that holds a lock, as far as this system can tell.
struct LockHolder {
  pid_t pid = 0;        // 0: not known (a process on another machine or out of sight)
  std::string program;  // its name, empty when not known
};

// The lock file inside the folder: where the folder cannot be locked, or with `always` beside the
// folder's own lock (a folder that copies of earlier releases lock by that file).
struct LockFile {
  std::string name;
  bool always = false;
};

struct LockOptions {
  // How long another holder is waited for; zero: not at all.
  std::chrono::steady_clock::duration wait{};
  const timeutil::Clock* clock = &timeutil::system_clock();
  // Told once, on the waiting thread, when another copy holds the lock and the wait begins.
  std::function<void(const LockHolder&)> on_wait;
  FlockCall flock = ::flock;
};

// Held while its descriptors are open.
struct FolderLock {
  UniqueFd folder;  // empty where the file system refuses locks on folders
  UniqueFd file;    // empty where the folder's own lock stands alone
};

struct LockFailure {
  int error = 0;      // EWOULDBLOCK: another copy held it for all of the wait
  LockHolder holder;  // that copy, where known
  bool held() const { return error == EWOULDBLOCK; }
};

// Takes the lock of the folder `dir` (which must exist).
tl::expected<FolderLock, LockFailure> lock_folder(const std::filesystem::path& dir, const LockFile& file,
                                                  const LockOptions& options = {});
// The same for a folder open as `folder` (O_RDONLY | O_DIRECTORY).
tl::expected<FolderLock, LockFailure> lock_folder(UniqueFd folder, const LockFile& file,
                                                  const LockOptions& options = {});

}  // namespace quorvel::platform

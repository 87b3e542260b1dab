// Files as the program writes and reads them. Every file is opened through a FileSystem, so a test
// can hand a module one that fails where it wants. Reads and writes retry interrupted and partial
// system calls; a failure leaves errno set, as the system call did.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace quorvel::platform {

// An owned descriptor, closed when dropped. Closing keeps errno, so a caller can still read the
// error of the last call made on it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  void reset(int fd = -1);

 private:
  int fd_;
};

// Names taken relative to the working folder rather than an open one (AT_FDCWD).
inline constexpr int kWorkingFolder = -100;

// open(2) and openat(2) with O_CLOEXEC, retried while interrupted; an empty UniqueFd on failure.
UniqueFd open_fd(const std::filesystem::path& path, int flags, unsigned perms = 0);
UniqueFd open_fd_at(int dir, const std::filesystem::path& name, int flags, unsigned perms = 0);

// What a power cut may not take: the data of an open file (fdatasync(2)), and the entries of a
// folder (fsync(2)), so a file just made, renamed or removed in it stays so after a crash. Both
// retry while interrupted; false with errno set on failure. A file system that offers no sync
// (EINVAL) counts as synced.
bool sync_data(int fd);
bool sync_folder(const std::filesystem::path& dir);
// Whether a sync that failed with `err` still leaves the data as safe as its file system keeps
// anything: only one that offers no sync at all (EINVAL). Any other error is a failed write.
bool counts_as_synced(int err);

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all `n` bytes at the file position. Returns how many reached the file: `n`, or fewer
  // on failure.
  virtual size_t write(const void* data, size_t n) = 0;
  // Writes all `n` bytes at `offset`; the file position stays.
  virtual bool write_at(uint64_t offset, const void* data, size_t n) = 0;
  // False once no folder names the file any more (it was deleted while open); true when that
  // cannot be told.
  virtual bool linked() = 0;
  virtual bool set_mode(unsigned perms) = 0;
  // The data and every attribute (fsync), or the data and what is needed to read it back
  // (fdatasync), on the disk.
  virtual bool sync() = 0;
  virtual bool sync_data() = 0;

  bool write_all(std::string_view bytes) { return write(bytes.data(), bytes.size()) == bytes.size(); }
};

struct FileInfo {
  uint64_t size = 0;
  bool folder = false;
  bool regular = false;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to `n` bytes from the file position: how many, 0 at the end, -1 on failure.
  virtual ssize_t read(void* buf, size_t n) = 0;
  virtual bool stat(FileInfo& out) = 0;

  // Exactly `n` bytes; false at an end that comes first (errno untouched) or on failure.
  bool read_exact(void* buf, size_t n);
};

// An existing file, read and rewritten where it lies.
class FileInPlace {
 public:
  virtual ~FileInPlace() = default;
  // Up to `n` bytes at `offset`: how many, 0 at the end, -1 on failure.
  virtual ssize_t read_at(uint64_t offset, void* buf, size_t n) = 0;
  virtual bool write_at(uint64_t offset, const void* data, size_t n) = 0;
  virtual bool stat(FileInfo& out) = 0;
  virtual bool sync_data() = 0;
};

enum class Create {
  Truncate,  // a new file, or the existing one emptied
  Append,    // a new file, or the existing one written at its end
  New,       // only a new one: an existing name, a link included, fails
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `name` in the open folder `dir` for writing; nullptr on failure.
  virtual std::unique_ptr<WritableFile> create_at(int dir, const std::filesystem::path& name, Create how,
                                                  unsigned perms) = 0;
  // Opens `path` for reading; nullptr on failure.
  virtual std::unique_ptr<ReadableFile> open(const std::filesystem::path& path) = 0;

  // The steps below are the system's unless a test's file system makes them its own.
  // The file named `path` itself, never one a link there points to, without waiting for a writer
  // at a pipe; to be rewritten too when `writable`. nullptr with errno on failure.
  virtual std::unique_ptr<FileInPlace> open_in_place(const std::filesystem::path& path, bool writable);
  // Removes the name of a file or an empty folder (remove(3)); false with errno, ENOENT when none.
  virtual bool remove(const std::filesystem::path& path);
  // rename(2): `to` is replaced at once, if there is one.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // The folder's entries on the disk, as platform::sync_folder.
  virtual bool sync_folder(const std::filesystem::path& dir);

  std::unique_ptr<WritableFile> create(const std::filesystem::path& path, Create how, unsigned perms) {
    return create_at(kWorkingFolder, path, how, perms);
  }
};

// The files of the system.
FileSystem& system_files();

}  // namespace quorvel::platform

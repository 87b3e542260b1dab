/*
 * Implements the platform file layer on POSIX descriptors. UniqueFd owns each descriptor, and
 * open_fd_at opens with O_CLOEXEC. The Posix file classes wrap a UniqueFd and route reads, writes
 * and syncs through helpers that retry EINTR and partial transfers. SystemFiles maps each Create
 * mode to open flags and is the instance system_files() hands out. The non-abstract FileSystem
 * steps call the system directly.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quorvel::platform {
// open_fd passes kWorkingFolder straight to openat, so it must equal AT_FDCWD. The header defines
// the constant without including fcntl.h.
static_assert(kWorkingFolder == AT_FDCWD);

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    const int e = errno;
    ::close(fd_);
    errno = e;
  }
  fd_ = fd;
}

UniqueFd open_fd_at(int dir, const std::filesystem::path& name, int flags, unsigned perms) {
  int fd;
  do {
    // O_CLOEXEC keeps every descriptor out of programs this process executes. perms only matter
    // when flags include O_CREAT.
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perms));
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_fd(const std::filesystem::path& path, int flags, unsigned perms) {
  return open_fd_at(kWorkingFolder, path, flags, perms);
}

namespace {
// A file system that cannot sync at all (EINVAL) keeps the data as well as it can already: that is
// no failure of the caller's write.
template <class Sync>
bool retried(Sync&& once) {
  int r;
  do {
    r = once();
  } while (r != 0 && errno == EINTR);
  // For example, fdatasync on a file system without sync support fails with EINVAL and counts as
  // success, while EIO stays a failure.
  return r == 0 || counts_as_synced(errno);
}
}  // namespace

bool counts_as_synced(int err) { return err == EINVAL; }

bool sync_data(int fd) {
  return retried([&] { return ::fdatasync(fd); });
}

bool sync_folder(const std::filesystem::path& dir) {
  const UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened is a failure, with errno left from open.
  return fd && retried([&] { return ::fsync(fd.get()); });
}

bool ReadableFile::read_exact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = read(p, n);
    // 0 means the end came before n bytes and -1 a failed read; both return false, with the bytes
    // already read left in buf.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

// Writes until all is written. A write that takes nothing would loop for ever; it counts as an
// input/output error.
template <class Write>
size_t write_fully(const void* data, size_t n, Write&& once) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    // The callback receives the count already done. write_all_at adds it to the offset, while
    // plain write relies on the file position.
    const ssize_t w = once(p + done, n - done, done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    if (w == 0) {
      errno = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The bytes written before any stop; callers compare this with n to detect failure.
  return done;
}

bool write_all_at(int fd, uint64_t offset, const void* data, size_t n) {
  return write_fully(data, n, [&](const char* p, size_t k, size_t done) {
           // For example, at offset 100 with 40 of 64 bytes done, the retry writes the last 24
           // bytes at 140.
           return ::pwrite(fd, p, k, static_cast<off_t>(offset + done));
         }) == n;
}

bool stat_of(int fd, FileInfo& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // folder and regular are both false for other kinds of file, such as pipes or devices.
  out = FileInfo{static_cast<uint64_t>(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
  return true;
}

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  size_t write(const void* data, size_t n) override {
    return write_fully(data, n, [&](const char* p, size_t k, size_t) { return ::write(fd_.get(), p, k); });
  }
  bool write_at(uint64_t offset, const void* data, size_t n) override {
    return write_all_at(fd_.get(), offset, data, n);
  }
  bool linked() override {
    struct stat st {};
    // A failed fstat gives true because the link count cannot be told; otherwise a count of zero
    // means the file was deleted.
    return ::fstat(fd_.get(), &st) != 0 || st.st_nlink > 0;
  }
  bool set_mode(unsigned perms) override { return ::fchmod(fd_.get(), static_cast<mode_t>(perms)) == 0; }
  bool sync() override {
    return retried([&] { return ::fsync(fd_.get()); });
  }
  bool sync_data() override { return platform::sync_data(fd_.get()); }

 private:
  UniqueFd fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  ssize_t read(void* buf, size_t n) override {
    ssize_t r;
    do {
      r = ::read(fd_.get(), buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  bool stat(FileInfo& out) override { return stat_of(fd_.get(), out); }

 private:
  UniqueFd fd_;
};

class PosixFileInPlace final : public FileInPlace {
 public:
  explicit PosixFileInPlace(UniqueFd fd) : fd_(std::move(fd)) {}

  ssize_t read_at(uint64_t offset, void* buf, size_t n) override {
    ssize_t r;
    do {
      r = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    return r;
  }
  bool write_at(uint64_t offset, const void* data, size_t n) override {
    return write_all_at(fd_.get(), offset, data, n);
  }
  bool stat(FileInfo& out) override { return stat_of(fd_.get(), out); }
  bool sync_data() override { return platform::sync_data(fd_.get()); }

 private:
  UniqueFd fd_;
};

int create_flags(Create how) {
  switch (how) {
    case Create::Truncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case Create::Append: return O_WRONLY | O_CREAT | O_APPEND;
    // With O_EXCL any existing name fails, a dangling link included.
    case Create::New: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  // Reached only for a value outside the enum; it opens write-only and never creates.
  return O_WRONLY;
}

class SystemFiles final : public FileSystem {
 public:
  std::unique_ptr<WritableFile> create_at(int dir, const std::filesystem::path& name, Create how,
                                          unsigned perms) override {
    UniqueFd fd = open_fd_at(dir, name, create_flags(how), perms);
    if (!fd) return nullptr;
    return std::make_unique<PosixWritableFile>(std::move(fd));
  }
  std::unique_ptr<ReadableFile> open(const std::filesystem::path& path) override {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) return nullptr;
    return std::make_unique<PosixReadableFile>(std::move(fd));
  }
};

}  // namespace

std::unique_ptr<FileInPlace> FileSystem::open_in_place(const std::filesystem::path& path, bool writable) {
  // O_NONBLOCK stops open from waiting for a writer when path is a FIFO, and O_NOFOLLOW makes a
  // link at path fail.
  UniqueFd fd = open_fd(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return nullptr;
  return std::make_unique<PosixFileInPlace>(std::move(fd));
}

bool FileSystem::remove(const std::filesystem::path& path) { return ::remove(path.c_str()) == 0; }

bool FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool FileSystem::sync_folder(const std::filesystem::path& dir) { return platform::sync_folder(dir); }

FileSystem& system_files() {
  // A single function-local instance, built on the first call, serves the whole process.
  static SystemFiles files;
  return files;
}

}  // namespace quorvel::platform

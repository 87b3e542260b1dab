/*
 * Wraps the real file system so a test can simulate a power cut: changes the program makes here
 * are recorded, and crash() rolls the disk back to what syncs made durable. nodes_ maps each inode
 * seen to its bytes as of the last data sync, its current name and whether it was written since.
 * unsynced_ holds, per folder, the entry changes made since that folder's last sync, in order.
 * Each handle carries the era_ it was opened in, and writes and syncs check it, so a crash makes
 * every earlier handle fail. mu_ guards all of this; the _locked helpers expect it held.
 */
#include "support/crash_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvel::test {
namespace fs = std::filesystem;
namespace {

// A bare file name belongs to ".", the same key sync_folder(".") erases.
fs::path folder_of(const fs::path& p) {
  const fs::path d = p.lexically_normal().parent_path();
  return d.empty() ? fs::path(".") : d;
}

// The inode a name stands for without following a link; 0 for none or for what is no file.
ino_t file_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_ino;
}

// Reads from offset 0 with pread, whatever the fd's position, until EOF or the first error.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  return out;
}

// Empty for a missing path or a symbolic link, which O_NOFOLLOW refuses.
std::string read_path(const fs::path& p) {
  const platform::UniqueFd fd = platform::open_fd(p, O_RDONLY | O_NOFOLLOW);
  return fd ? read_fd(fd.get()) : std::string();
}

// Puts `bytes` into the file at `p`, made anew when there is none; its inode.
ino_t put(const fs::path& p, const std::string& bytes) {
  // Returns 0 when the file cannot be opened; a failed write stops early without any report.
  const platform::UniqueFd fd = platform::open_fd(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd) return 0;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
}

// With at null it writes at the fd's position (including append mode), else at *at plus what is
// done. EINTR is retried; the result is the count written, below n on failure.
size_t write_fully(int fd, const void* data, size_t n, const off_t* at) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = at ? ::pwrite(fd, p + done, n - done, *at + off_t(done)) : ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  return done;
}

// A file the program opened through CrashFiles, and the crash it was opened before.
struct Opened {
  CrashFiles& files;
  platform::UniqueFd fd;
  ino_t ino;
  int era;

  bool write_at(uint64_t offset, const void* data, size_t n) {
    const off_t at = off_t(offset);
    // After a crash nothing reaches the file and the call fails with EIO.
    return files.alive(era) && write_fully(fd.get(), data, n, &at) == n;
  }
  bool sync() { return files.sync_file(fd.get(), ino, era); }
};

class CrashFile final : public platform::WritableFile {
 public:
  explicit CrashFile(Opened o) : o_(std::move(o)) {}
  size_t write(const void* data, size_t n) override {
    return o_.files.alive(o_.era) ? write_fully(o_.fd.get(), data, n, nullptr) : 0;
  }
  bool write_at(uint64_t offset, const void* data, size_t n) override { return o_.write_at(offset, data, n); }
  bool linked() override {
    struct stat st {};
    // True while the file still has a name, and also when fstat fails.
    return ::fstat(o_.fd.get(), &st) != 0 || st.st_nlink > 0;
  }
  bool set_mode(unsigned perms) override { return o_.files.alive(o_.era) && ::fchmod(o_.fd.get(), perms) == 0; }
  bool sync() override { return o_.sync(); }
  // Both sync kinds capture the file's whole content as its durable copy.
  bool sync_data() override { return o_.sync(); }

 private:
  Opened o_;
};

class CrashFileInPlace final : public platform::FileInPlace {
 public:
  explicit CrashFileInPlace(Opened o) : o_(std::move(o)) {}
  // Reads are not checked against the era, so they keep working after a crash.
  ssize_t read_at(uint64_t offset, void* buf, size_t n) override { return ::pread(o_.fd.get(), buf, n, off_t(offset)); }
  bool write_at(uint64_t offset, const void* data, size_t n) override { return o_.write_at(offset, data, n); }
  bool stat(platform::FileInfo& out) override {
    struct stat st {};
    if (::fstat(o_.fd.get(), &st) != 0) return false;
    out = {uint64_t(st.st_size), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
    return true;
  }
  bool sync_data() override { return o_.sync(); }

 private:
  Opened o_;
};

int create_flags(platform::Create how) {
  switch (how) {
    case platform::Create::Truncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case platform::Create::Append: return O_WRONLY | O_CREAT | O_APPEND;
    // New also fails on an existing name or link. An unknown value opens write-only with no
    // creation.
    case platform::Create::New: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  }
  return O_WRONLY;
}

}  // namespace

// What the disk durably holds at path: the synced bytes of a tracked inode, else the current
// bytes, taken as durable because the test wrote them outside this wrapper.
std::string CrashFiles::on_disk_locked(const fs::path& path) {
  const ino_t ino = file_at(path);
  const auto n = nodes_.find(ino);
  return n != nodes_.end() ? n->second.synced : read_path(path);
}

// Only the first sighting of an inode records its durable bytes; later ones just update its name.
void CrashFiles::seen_locked(ino_t ino, const fs::path& path, std::string synced) {
  auto [n, made] = nodes_.try_emplace(ino);
  if (made) n->second.synced = std::move(synced);
  n->second.path = path.lexically_normal();
}

void CrashFiles::changed_locked(const fs::path& name, Change c) {
  c.name = name.lexically_normal();
  unsynced_[folder_of(name)].push_back(std::move(c));
}

bool CrashFiles::alive(int era) {
  std::lock_guard lk(mu_);
  if (era == era_) return true;
  errno = EIO;
  return false;
}

void CrashFiles::fail_syncs(int err) {
  std::lock_guard lk(mu_);
  sync_err_ = err;
}

void CrashFiles::refuse_removal(const fs::path& path, int err) {
  std::lock_guard lk(mu_);
  refused_removals_[path.lexically_normal()] = err;
}

void CrashFiles::refuse_creation(const fs::path& path, int err) {
  std::lock_guard lk(mu_);
  refused_creations_[path.lexically_normal()] = err;
}

// Under fail_syncs nothing is captured, and the result comes from counts_as_synced for that error;
// otherwise the file's current content becomes its durable copy.
bool CrashFiles::sync_file(int fd, ino_t ino, int era) {
  std::lock_guard lk(mu_);
  if (era != era_) {
    errno = EIO;
    return false;
  }
  if (sync_err_) {
    errno = sync_err_;
    return platform::counts_as_synced(sync_err_);
  }
  Node& n = nodes_[ino];
  n.synced = read_fd(fd);
  n.dirty = false;
  return true;
}

std::unique_ptr<platform::WritableFile> CrashFiles::create_at(int dir, const fs::path& name, platform::Create how,
                                                              unsigned perms) {
  if (dir != platform::kWorkingFolder) return platform::system_files().create_at(dir, name, how, perms);
  std::lock_guard lk(mu_);
  // An entry whose error is 0 refuses nothing.
  if (const auto r = refused_creations_.find(name.lexically_normal()); r != refused_creations_.end() && r->second) {
    errno = r->second;
    return nullptr;
  }
  const ino_t before = file_at(name);
  // The durable bytes are captured before opening, since Truncate may wipe them.
  std::string was = before ? on_disk_locked(name) : std::string();
  platform::UniqueFd fd = platform::open_fd(name, create_flags(how), perms);
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  // Same inode means an existing file was reopened: its entry is unchanged and only its content
  // becomes dirty. A new inode is a new entry, undone at a crash unless its folder is synced; its
  // durable content starts empty.
  if (st.st_ino == before) {
    seen_locked(st.st_ino, name, std::move(was));
  } else {
    nodes_[st.st_ino] = {std::string(), name.lexically_normal(), false};  // its number may be one reused
    changed_locked(name, {Change::Made, {}, {}, std::nullopt});
  }
  nodes_[st.st_ino].dirty = true;
  return std::make_unique<CrashFile>(Opened{*this, std::move(fd), st.st_ino, era_});
}

std::unique_ptr<platform::ReadableFile> CrashFiles::open(const fs::path& path) {
  return platform::system_files().open(path);
}

std::unique_ptr<platform::FileInPlace> CrashFiles::open_in_place(const fs::path& path, bool writable) {
  std::lock_guard lk(mu_);
  // O_NONBLOCK keeps the open from waiting on a FIFO; only regular files are tracked.
  platform::UniqueFd fd = platform::open_fd(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (S_ISREG(st.st_mode)) {
    // On first sight the current content counts as durable.
    seen_locked(st.st_ino, path, read_fd(fd.get()));
    if (writable) nodes_[st.st_ino].dirty = true;
  }
  return std::make_unique<CrashFileInPlace>(Opened{*this, std::move(fd), st.st_ino, era_});
}

bool CrashFiles::remove(const fs::path& path) {
  std::lock_guard lk(mu_);
  if (const auto r = refused_removals_.find(path.lexically_normal()); r != refused_removals_.end() && r->second) {
    errno = r->second;
    return false;
  }
  const ino_t file = file_at(path);
  // The durable bytes are taken before removal so a crash without a folder sync can rewrite them.
  std::string was = file ? on_disk_locked(path) : std::string();
  if (::remove(path.c_str()) != 0) return false;
  if (file) {
    nodes_.erase(file);  // the change below keeps what the disk still holds of it
    changed_locked(path, {Change::Removed, {}, {}, std::move(was)});
  }
  return true;
}

bool CrashFiles::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lk(mu_);
  const ino_t moved = file_at(from);
  std::optional<std::string> replaced;
  // The durable content of the file being replaced, restored if the rename is undone.
  if (file_at(to)) replaced = on_disk_locked(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  if (const auto n = nodes_.find(moved); n != nodes_.end()) n->second.path = to.lexically_normal();
  // Filed under the folder of `to`, so only syncing that folder makes the rename durable.
  changed_locked(to, {Change::Renamed, {}, from.lexically_normal(), std::move(replaced)});
  return true;
}

bool CrashFiles::sync_folder(const fs::path& dir) {
  std::lock_guard lk(mu_);
  // A failing folder sync keeps every pending change, so a crash still undoes them.
  if (sync_err_) {
    errno = sync_err_;
    return platform::counts_as_synced(sync_err_);
  }
  unsynced_.erase(dir.lexically_normal());
  return true;
}

void CrashFiles::crash() {
  std::lock_guard lk(mu_);
  // Raised first, so every handle opened before this call fails from now on.
  ++era_;
  // Each folder's entries back to their last sync, the latest change undone first.
  for (auto& [dir, changes] : unsynced_) {
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
      switch (c->kind) {
        // A made entry is undone by unlinking its name.
        case Change::Made: ::unlink(c->name.c_str()); break;
        // A removed file is rewritten with its durable bytes and tracked, clean, under its new
        // inode.
        case Change::Removed: nodes_[put(c->name, *c->replaced)] = {*c->replaced, c->name, false}; break;
        case Change::Renamed:
          // The name moves back to where it came from, then any file it replaced is rewritten.
          // Example: renaming "db.tmp" over "db" and crashing without a folder sync brings back
          // "db.tmp" and the old "db".
          if (const ino_t back = file_at(c->name); back && ::rename(c->name.c_str(), c->from.c_str()) == 0)
            nodes_[back].path = c->from;
          if (c->replaced) nodes_[put(c->name, *c->replaced)] = {*c->replaced, c->name, false};
          break;
      }
    }
  }
  unsynced_.clear();
  // Each file's bytes back to its last data sync, where a name still leads to it.
  for (auto& [ino, n] : nodes_) {
    // Only where the recorded name still leads to that inode; put truncates the same inode in
    // place, so other links to it see the rollback too.
    if (n.dirty && file_at(n.path) == ino) (void)put(n.path, n.synced);
    n.dirty = false;
  }
}

}  // namespace quorvel::test

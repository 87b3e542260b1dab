/*
 * Stands in for the platform file system in tests. Each file the code under test creates in the
 * working folder is opened for real, and may then be wrapped in one of three ways: its writes fail
 * with a set errno, its new bytes draw on a shared free-space budget, or its data syncs are
 * counted and can be made to fail. A test registers a path or folder first and keeps the returned
 * handle; only files created afterwards are wrapped.
 */
#include "support/faulty_files.h"

#include <algorithm>
#include <cerrno>

namespace quorvel::test {
namespace {

// The real file, opened as asked, whose every write fails.
class FailingFile final : public platform::WritableFile {
 public:
  FailingFile(std::unique_ptr<platform::WritableFile> real, int err) : real_(std::move(real)), err_(err) {}
  // Both write forms report failure with the chosen errno and pass no bytes on, while the mode,
  // link and sync calls still reach the real file.
  size_t write(const void*, size_t) override {
    errno = err_;
    return 0;
  }
  bool write_at(uint64_t, const void*, size_t) override {
    errno = err_;
    return false;
  }
  bool linked() override { return real_->linked(); }
  bool set_mode(unsigned perms) override { return real_->set_mode(perms); }
  bool sync() override { return real_->sync(); }
  bool sync_data() override { return real_->sync_data(); }

 private:
  std::unique_ptr<platform::WritableFile> real_;
  int err_;
};

// The real file on a disk with little room left.
class SmallDiskFile final : public platform::WritableFile {
 public:
  SmallDiskFile(std::unique_ptr<platform::WritableFile> real, std::shared_ptr<Room> room)
      : real_(std::move(real)), room_(std::move(room)) {}
  size_t write(const void* data, size_t n) override {
    // Room is taken before writing, so with 10 bytes left a 25-byte write passes 10 on, returns 10
    // and sets ENOSPC; with none left nothing reaches the real file.
    const size_t fits = size_t(room_->take(n));
    const size_t w = fits ? real_->write(data, fits) : 0;
    pos_ += w;
    size_ = std::max(size_, pos_);
    if (w == n) return w;
    if (w == fits) errno = ENOSPC;
    return w;
  }
  bool write_at(uint64_t offset, const void* data, size_t n) override {
    const uint64_t end = offset + n;
    // Only bytes past the furthest end written so far cost room: with size 100, writing 20 at
    // offset 90 takes 10, and rewriting inside the file takes none.
    const uint64_t grow = end > size_ ? end - size_ : 0;
    // Unlike write, a positioned write that does not fully fit writes nothing at all.
    if (grow && room_->take(grow) < grow) {
      errno = ENOSPC;
      return false;
    }
    if (!real_->write_at(offset, data, n)) return false;
    size_ = std::max(size_, end);
    return true;
  }
  bool linked() override { return real_->linked(); }
  bool set_mode(unsigned perms) override { return real_->set_mode(perms); }
  bool sync() override { return real_->sync(); }
  bool sync_data() override { return real_->sync_data(); }

 private:
  std::unique_ptr<platform::WritableFile> real_;
  std::shared_ptr<Room> room_;
  uint64_t pos_ = 0, size_ = 0;  // opened empty
};

// The real file, whose data syncs are counted.
class SyncedFile final : public platform::WritableFile {
 public:
  SyncedFile(std::unique_ptr<platform::WritableFile> real, std::shared_ptr<Syncs> syncs)
      : real_(std::move(real)), syncs_(std::move(syncs)) {}
  size_t write(const void* data, size_t n) override { return real_->write(data, n); }
  bool write_at(uint64_t offset, const void* data, size_t n) override { return real_->write_at(offset, data, n); }
  bool linked() override { return real_->linked(); }
  bool set_mode(unsigned perms) override { return real_->set_mode(perms); }
  bool sync() override { return real_->sync(); }
  // The counter runs first and, when set to fail, keeps the real data sync from running, so an
  // injected failure leaves the data unsynced; failed syncs are still counted.
  bool sync_data() override { return syncs_->sync() && real_->sync_data(); }

 private:
  std::unique_ptr<platform::WritableFile> real_;
  std::shared_ptr<Syncs> syncs_;
};

}  // namespace

void Syncs::fail_with(int err) {
  std::lock_guard lk(mu_);
  err_ = err;
}

bool Syncs::sync() {
  std::lock_guard lk(mu_);
  ++count_;
  if (err_ == 0) return true;
  errno = err_;
  return false;
}

int Syncs::count() {
  std::lock_guard lk(mu_);
  return count_;
}

std::shared_ptr<Syncs> FaultyFiles::syncs(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  // Asking twice for one path returns the same shared object, so the handle kept by the test and
  // every file opened later act on one counter.
  auto& s = syncs_[path];
  if (!s) s = std::make_shared<Syncs>();
  return s;
}

void Room::set_left(uint64_t bytes) {
  std::lock_guard lk(mu_);
  left_ = bytes;
}

uint64_t Room::take(uint64_t want) {
  std::lock_guard lk(mu_);
  // Hands out what is left when that is less than asked: with 5 left, take(8) gives 5 and leaves
  // 0.
  const uint64_t got = std::min(want, left_);
  left_ -= got;
  return got;
}

std::shared_ptr<Room> FaultyFiles::disk(const std::filesystem::path& folder) {
  std::lock_guard lk(mu_);
  auto& room = disks_[folder];
  if (!room) room = std::make_shared<Room>();
  return room;
}

void FaultyFiles::fail_writes(const std::filesystem::path& path, int err) {
  std::lock_guard lk(mu_);
  failing_[path] = err;
}

std::unique_ptr<platform::WritableFile> FaultyFiles::create_at(int dir, const std::filesystem::path& name,
                                                               platform::Create how, unsigned perms) {
  auto real = platform::system_files().create_at(dir, name, how, perms);
  if (!real || dir != platform::kWorkingFolder) return real;
  std::lock_guard lk(mu_);
  // The folder must equal the file's parent exactly, so a file in a subfolder gets no limit. Only
  // one wrapper applies, checked disk first, then syncs, then failing writes; an appending file
  // falls through to the later checks.
  if (const auto d = disks_.find(name.parent_path()); d != disks_.end()) {
    // Only a file opened empty starts with nothing on the disk.
    if (how != platform::Create::Append) return std::make_unique<SmallDiskFile>(std::move(real), d->second);
  }
  if (const auto s = syncs_.find(name); s != syncs_.end())
    return std::make_unique<SyncedFile>(std::move(real), s->second);
  const auto it = failing_.find(name);
  if (it == failing_.end()) return real;
  return std::make_unique<FailingFile>(std::move(real), it->second);
}

std::unique_ptr<platform::ReadableFile> FaultyFiles::open(const std::filesystem::path& path) {
  return platform::system_files().open(path);
}

}  // namespace quorvel::test

#include "support/faulty_files.h"

#include <cerrno>

namespace quorvel::test {
namespace {

// The real file, opened as asked, whose every write fails.
class FailingFile final : public platform::WritableFile {
 public:
  FailingFile(std::unique_ptr<platform::WritableFile> real, int err) : real_(std::move(real)), err_(err) {}
  size_t write(const void*, size_t) override {
    errno = err_;
    return 0;
  }
  bool write_at(uint64_t, const void*, size_t) override {
    errno = err_;
    return false;
  }
  bool set_mode(unsigned perms) override { return real_->set_mode(perms); }
  bool sync() override { return real_->sync(); }

 private:
  std::unique_ptr<platform::WritableFile> real_;
  int err_;
};

}  // namespace

void FaultyFiles::fail_writes(const std::filesystem::path& path, int err) {
  std::lock_guard lk(mu_);
  failing_[path] = err;
}

std::unique_ptr<platform::WritableFile> FaultyFiles::create_at(int dir, const std::filesystem::path& name,
                                                               platform::Create how, unsigned perms) {
  auto real = platform::system_files().create_at(dir, name, how, perms);
  if (!real || dir != platform::kWorkingFolder) return real;
  std::lock_guard lk(mu_);
  const auto it = failing_.find(name);
  if (it == failing_.end()) return real;
  return std::make_unique<FailingFile>(std::move(real), it->second);
}

std::unique_ptr<platform::ReadableFile> FaultyFiles::open(const std::filesystem::path& path) {
  return platform::system_files().open(path);
}

}  // namespace quorvel::test

#include "install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tar_unpack.h"

namespace quorvel::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWorkPrefix = ".incoming-";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkPrefix = ".current-";

tl::unexpected<std::string> failed(int err) {
  return tl::unexpected(std::string("Das Update konnte nicht installiert werden: ") + std::strerror(err));
}

tl::expected<fs::path, std::string> make_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return failed(errno);
  return fs::path(tmpl);
}

bool sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The version folder `current` names, empty when there is none.
std::string current_version_name(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return {};
  return target.filename().string();
}

void remove_prefixed(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace

InstallPaths default_install_paths() {
  const char* home = std::getenv("HOME");
  return InstallPaths{fs::path(home && *home ? home : "/") / ".local" / "lib" / "quorvel"};
}

fs::path current_program(const InstallPaths& paths) { return paths.root / "current" / kProgramFile; }

bool is_installed_version(const InstallPaths& paths, const fs::path& program) {
  // Both sides with links resolved: the running program's path comes resolved from the system.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
  };
  const fs::path rel = resolved(program).lexically_relative(resolved(paths.root / "versions"));
  // <version>/quorvel under the versions folder, nothing else.
  return !rel.empty() && std::distance(rel.begin(), rel.end()) == 2 && *rel.begin() != ".." &&
         rel.filename() == kProgramFile;
}

fs::path restart_program(const InstallPaths& paths, const fs::path& running) {
  if (!is_installed_version(paths, running)) return running;
  const fs::path next = current_program(paths);
  return ::access(next.c_str(), X_OK) == 0 ? next : running;
}

bool is_current(const InstallPaths& paths, const std::string& version) {
  struct stat st;
  return current_version_name(paths.root) == version && ::stat(current_program(paths).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

tl::expected<fs::path, std::string> make_work_dir(const InstallPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.root, ec);
  if (ec) return failed(ec.value());
  return make_temp_dir(paths.root, kWorkPrefix);
}

void remove_leftovers(const InstallPaths& paths) {
  remove_prefixed(paths.root, kWorkPrefix);
  remove_prefixed(paths.root, kLinkPrefix);
  remove_prefixed(paths.root / "versions", kStagingPrefix);
}

tl::expected<void, std::string> install_package(const InstallPaths& paths, const fs::path& package,
                                                const std::string& version) {
  const fs::path versions = paths.root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return failed(ec.value());
  const std::string previous = current_version_name(paths.root);
  if (previous == version) return tl::unexpected(std::string("Diese Version ist bereits installiert."));

  auto staging = make_temp_dir(versions, std::string(kStagingPrefix) + version + "-");
  if (!staging) return tl::unexpected(staging.error());
  auto drop_staging = [&] {
    std::error_code rm;
    fs::remove_all(*staging, rm);
  };
  if (::chmod(staging->c_str(), 0755) != 0) {
    const int e = errno;
    drop_staging();
    return failed(e);
  }
  if (auto u = unpack_tar(package, *staging); !u) {
    drop_staging();
    return u;
  }
  struct stat st;
  if (::lstat((*staging / kProgramFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    drop_staging();
    return tl::unexpected(std::string("Das Update-Paket enthält kein ausführbares Programm."));
  }

  // A folder of this version left by an install that stopped before the switch is replaced.
  const fs::path target = versions / version;
  fs::remove_all(target, ec);
  if (ec || ::rename(staging->c_str(), target.c_str()) != 0) {
    const int e = ec ? ec.value() : errno;
    drop_staging();
    return failed(e);
  }
  if (!sync_dir(versions)) return failed(errno);

  const fs::path link = paths.root / (std::string(kLinkPrefix) + version);
  fs::remove(link, ec);
  if (::symlink((fs::path("versions") / version).c_str(), link.c_str()) != 0) return failed(errno);
  if (::rename(link.c_str(), (paths.root / "current").c_str()) != 0) {
    const int e = errno;
    fs::remove(link, ec);
    return failed(e);
  }
  sync_dir(paths.root);

  // Keep the new version and the one still running; older ones only take space.
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != version && name != previous) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  return {};
}

}  // namespace quorvel::updater

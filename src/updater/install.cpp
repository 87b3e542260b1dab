#include "install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "../platform/file.h"
#include "semver.h"
#include "tar_unpack.h"

namespace quorvel::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWorkPrefix = ".incoming-";
constexpr std::string_view kStagingPrefix = ".staging-";
// A new link beside `current`, where earlier releases made it; a killed install's is removed.
constexpr std::string_view kLinkPrefix = ".current-";
// A version folder being removed: once renamed so, it no longer looks installed.
constexpr std::string_view kRemovedPrefix = ".removed-";
// Kept in each version folder that install_package makes.
constexpr const char* kSignatureFile = ".release.minisig";
constexpr const char* kPreviousFile = ".previous";

tl::unexpected<std::string> failed(int err) {
  return tl::unexpected(std::string("Das Update konnte nicht installiert werden: ") + std::strerror(err));
}

// A fresh folder under `parent`, locked for as long as the folder's descriptor is open; an errno on
// failure. Another copy's clean-up may take a fresh folder before the lock does: then the install
// goes on in another one.
tl::expected<WorkFolder, int> make_locked_dir(const fs::path& parent, std::string_view prefix) {
  // A clean-up takes each folder at most once; the bound only keeps a broken file system from
  // looping for ever.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    std::string dir = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(dir.data())) return tl::unexpected(errno);
    platform::UniqueFd fd = platform::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st;
    int err = 0;
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0) {
      err = errno;
    } else if (st.st_nlink == 0) {
      err = ENOENT;  // removed before the lock took it
    }
    if (err == 0) return WorkFolder{fs::path(std::move(dir)), std::move(fd)};
    if ((err != ENOENT && err != EWOULDBLOCK) || attempt == kAttempts) return tl::unexpected(err);
  }
}

// The lock under which `path` may be removed; nullopt while an install in progress (of any copy of
// the program) holds it. What is no folder takes no lock.
std::optional<platform::UniqueFd> lock_unless_in_use(const fs::path& path) {
  platform::UniqueFd fd = platform::open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

// The version folder `current` names, empty when there is none.
std::string current_version_name(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return {};
  return target.filename().string();
}

void remove_prefixed(const fs::path& dir, std::string_view prefix, std::vector<fs::path>& removed) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    const auto lock = lock_unless_in_use(it->path());
    std::error_code rm;
    if (lock && fs::remove_all(it->path(), rm) > 0 && !rm) removed.push_back(it->path());
  }
}

std::optional<std::string> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(8192, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The version that the folder of `current` records as the one before it; nullopt where that is not
// known: no record, or one that names no version folder (a path, a name with a line break, ...).
std::optional<std::string> version_before(const fs::path& versions, const std::string& current) {
  std::optional<std::string> name = read_record(versions / current / kPreviousFile);
  if (!name || name->empty() || (*name)[0] == '.' || name->find('/') != std::string::npos) return std::nullopt;
  if (!is_real_folder(versions / *name)) return std::nullopt;
  return name;
}

// The record that a new folder of `version` gets, `now` being the version `current` names: that
// one, or where the current folder itself is replaced, the record it keeps; nullopt for none.
std::optional<std::string> record_for(const fs::path& versions, const std::string& now, const std::string& version) {
  if (now != version) return now.empty() ? std::nullopt : std::optional(now);
  // Only a real version folder's: what a link names is none of the install folder's.
  return is_real_folder(versions / now) ? read_record(versions / now / kPreviousFile) : std::nullopt;
}

// The version folders that start, or are gone back to: the one `current` names and the one before.
struct InUse {
  std::string current;
  std::optional<std::string> before;
};

InUse in_use(const fs::path& root) {
  InUse u{current_version_name(root), std::nullopt};
  if (!u.current.empty()) u.before = version_before(root / "versions", u.current);
  return u;
}

// False for a version folder that may go: neither current nor the one before or, where the one
// before is not known, installed from the current one and never switched to.
bool needed(const InUse& u, const fs::path& versions, const std::string& name) {
  if (u.current.empty() || name == u.current) return true;
  if (u.before) return name == *u.before;
  return read_record(versions / name / kPreviousFile) != u.current;
}

// Creates `file` afresh, in place of anything the package put under that name; 0 or an errno.
int write_record(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::remove_all(file, ec);
  if (ec) return ec.value();
  auto out = platform::system_files().create(file, platform::Create::New, 0644);
  if (!out) return errno;
  return out->write_all(text) && out->sync() ? 0 : errno;
}

// Copies the program file `from` to the new file `to`, executable; 0 or an errno.
int copy_program(const fs::path& from, const fs::path& to) {
  auto in = platform::system_files().open(from);
  if (!in) return errno;
  auto out = platform::system_files().create(to, platform::Create::New, 0755);
  if (!out) return errno;
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = in->read(buf.data(), buf.size())) != 0;) {
    if (n < 0 || out->write(buf.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) return errno;
  }
  return out->set_mode(0755) && out->sync() ? 0 : errno;
}

// Removes what stands under a version's name, held by `lock` (empty for what is no folder). A folder
// is first renamed to a leftover name, so a removal cut short leaves nothing that looks installed;
// the next clean-up takes the rest. 0 or an errno.
int remove_locked(const fs::path& folder, const platform::UniqueFd& lock) {
  std::error_code ec;
  if (!lock) {
    fs::remove(folder, ec);
    return ec.value();
  }
  std::string spare = (folder.parent_path() / (std::string(kRemovedPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(spare.data())) return errno;
  // Renamed over the empty spare folder: the version's name goes in one step.
  if (::rename(folder.c_str(), spare.c_str()) != 0) {
    const int e = errno;
    ::rmdir(spare.c_str());
    return e;
  }
  fs::remove_all(spare, ec);
  return 0;
}

// Puts `staged` at `target` in one step. What stands at `target` already (a folder, which may be the
// one `current` names, a link or a file) is swapped to the staged name, where the caller removes it;
// so `current` never names a missing folder. 0 or an errno.
int move_into_place(const fs::path& staged, const fs::path& target) {
  // A folder there that a clean-up holds is being removed: the exchange waits until it is gone, so
  // that the clean-up does not take the new folder in its place.
  const platform::UniqueFd held = platform::open_fd(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  while (held && ::flock(held.get(), LOCK_EX) != 0)
    if (errno != EINTR) return errno;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return 0;
  // ENOENT: nothing there (any more); EINVAL: a file system without the exchange.
  const int e = errno;
  if (e != ENOENT && e != EINVAL) return e;
  if (e == EINVAL) {
    if (const int r = remove_locked(target, held); r != 0 && r != ENOENT) return r;
  }
  return ::rename(staged.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Points `current` at versions/<version>: a new link, made in a locked work folder where no clean-up
// takes it, renamed over `current` in one step. 0 or an errno.
int switch_current(const InstallPaths& paths, const std::string& version) {
  auto dir = make_locked_dir(paths.root, kWorkPrefix);
  if (!dir) return dir.error();
  const WorkDir work{std::move(*dir)};
  const fs::path link = work.folder.path / "current";
  if (::symlink((fs::path("versions") / version).c_str(), link.c_str()) != 0) return errno;
  if (::rename(link.c_str(), (paths.root / "current").c_str()) != 0) return errno;
  platform::sync_folder(paths.root);
  return 0;
}

// A staging folder for a new folder of `version`, to be filled and then given to put_in_place.
// Locked until the install is done, also as the version folder it becomes: no clean-up takes it
// before `current` names it. Removed when dropped: what it replaced goes with it.
tl::expected<std::unique_ptr<WorkDir>, int> make_staging(const fs::path& versions, const std::string& version) {
  auto dir = make_locked_dir(versions, std::string(kStagingPrefix) + version + "-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<WorkDir> staging(new WorkDir{std::move(*dir)});
  if (::chmod(staging->folder.path.c_str(), 0755) != 0) return tl::unexpected(errno);
  return staging;
}

// Gives the filled staging folder the name of `version` and makes it current; 0 or an errno.
int put_in_place(const InstallPaths& paths, const WorkDir& staging, const std::string& version) {
  const fs::path versions = paths.root / "versions";
  if (const int e = move_into_place(staging.folder.path, versions / version); e != 0) return e;
  if (!platform::sync_folder(versions)) return errno;
  return switch_current(paths, version);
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

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!folder.path.empty()) fs::remove_all(folder.path, ec);
}

tl::expected<WorkFolder, std::string> make_work_dir(const InstallPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.root, ec);
  if (ec) return failed(ec.value());
  auto dir = make_locked_dir(paths.root, kWorkPrefix);
  if (!dir) return failed(dir.error());
  return std::move(*dir);
}

std::vector<fs::path> remove_leftovers(const InstallPaths& paths) {
  std::vector<fs::path> removed;
  remove_prefixed(paths.root, kWorkPrefix, removed);
  remove_prefixed(paths.root, kLinkPrefix, removed);
  remove_prefixed(paths.root / "versions", kStagingPrefix, removed);
  remove_prefixed(paths.root / "versions", kRemovedPrefix, removed);
  return removed;
}

std::vector<fs::path> remove_unused_versions(const InstallPaths& paths, const std::vector<std::string>& keep) {
  std::vector<fs::path> removed;
  const fs::path versions = paths.root / "versions";
  const InUse first = in_use(paths.root);
  if (first.current.empty()) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names with a dot in front are the leftovers' (remove_leftovers), not versions.
    if (name[0] == '.' || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (needed(first, versions, name)) continue;
    const auto lock = lock_unless_in_use(it->path());
    if (!lock) continue;
    // Another copy's install lets go of the folder only once `current` names it: decided again.
    if (needed(in_use(paths.root), versions, name)) continue;
    if (remove_locked(it->path(), *lock) == 0) removed.push_back(it->path());
  }
  return removed;
}

std::optional<std::string> installed_signature(const InstallPaths& paths, const std::string& version) {
  return read_record(paths.root / "versions" / version / kSignatureFile);
}

tl::expected<void, std::string> install_package(const InstallPaths& paths, const fs::path& package,
                                                const std::string& version, std::string_view signature_file,
                                                const std::vector<std::string>& keep) {
  const fs::path versions = paths.root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return failed(ec.value());
  const std::optional<std::string> previous = record_for(versions, current_version_name(paths.root), version);
  {
    auto staging = make_staging(versions, version);
    if (!staging) return failed(staging.error());
    const fs::path& dir = (*staging)->folder.path;
    if (auto u = unpack_tar(package, dir); !u) return u;
    struct stat st;
    if (::lstat((dir / kProgramFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return tl::unexpected(std::string("Das Update-Paket enthält kein ausführbares Programm."));
    // Written before the folder gets its name: a version folder without them was not verified here.
    int e = write_record(dir / kSignatureFile, signature_file);
    if (e == 0 && previous) e = write_record(dir / kPreviousFile, *previous);
    // A folder of this version already there (a stopped install's, or one never verified) is replaced.
    if (e == 0) e = put_in_place(paths, **staging, version);
    if (e != 0) return failed(e);
  }
  // Keep the new version and the one still running; older ones only take space.
  remove_unused_versions(paths, keep);
  return {};
}

tl::expected<BuildInstall, std::string> install_build(const InstallPaths& paths, const fs::path& program,
                                                      const std::string& version) {
  auto fail = [](int err) { return tl::unexpected("cannot install the build: " + std::string(std::strerror(err))); };
  const std::optional<Version> built = parse_version(version);
  if (!built) return tl::unexpected("\"" + version + "\" is no version");
  struct stat st;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return tl::unexpected(program.string() + " is no program file");
  const fs::path versions = paths.root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return fail(ec.value());
  // A folder that the updater installed keeps the signature it verified; a link is no such folder.
  auto verified = [&](const std::string& name) {
    return !name.empty() && is_real_folder(versions / name) && fs::exists(versions / name / kSignatureFile, ec);
  };

  const std::string now = current_version_name(paths.root);
  // An update newer than the build stays what starts: the build would take the user back.
  if (const std::optional<Version> running = parse_version(now); running && verified(now)) {
    if (compare(*running, *built) > 0) return BuildInstall{now, false};
  }
  if (verified(version)) {
    if (now != version) {
      if (const int e = switch_current(paths, version); e != 0) return fail(e);
    }
    return BuildInstall{version, false};
  }
  const std::optional<std::string> previous = record_for(versions, now, version);
  auto staging = make_staging(versions, version);
  if (!staging) return fail(staging.error());
  const fs::path& dir = (*staging)->folder.path;
  int e = copy_program(program, dir / kProgramFile);
  if (e == 0 && previous) e = write_record(dir / kPreviousFile, *previous);
  if (e == 0) e = put_in_place(paths, **staging, version);
  if (e != 0) return fail(e);
  return BuildInstall{version, true};
}

}  // namespace quorvel::updater

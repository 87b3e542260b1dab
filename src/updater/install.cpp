#include "install.h"

#include <fcntl.h>
#include <stdlib.h>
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
// The new link for `current`, made beside it and renamed over it; a killed install's is removed.
constexpr std::string_view kLinkPrefix = ".current-";
// A version folder being removed: once renamed so, it no longer looks installed.
constexpr std::string_view kRemovedPrefix = ".removed-";
// Kept in each version folder that install_package makes.
constexpr const char* kSignatureFile = ".release.minisig";
constexpr const char* kPreviousFile = ".previous";

tl::unexpected<std::string> failed(int err) {
  return tl::unexpected(std::string("Das Update konnte nicht installiert werden: ") + std::strerror(err));
}

std::string seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
}

// The lock file where the install folder, or a folder in use under it, cannot itself be locked.
constexpr const char* kLockFile = ".lock";

// A fresh folder under `parent`, locked for as long as the folder's lock is held; an errno on
// failure. Made under the install folder's lock, so no clean-up sees it before its own lock.
tl::expected<WorkFolder, int> make_locked_dir(const InstallLock&, const fs::path& parent, std::string_view prefix) {
  std::string dir = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(dir.data())) return tl::unexpected(errno);
  auto fail = [&](int e) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return tl::unexpected(e);
  };
  platform::UniqueFd fd = platform::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return fail(errno);
  auto lock = platform::lock_folder(std::move(fd), {.name = kLockFile});
  if (!lock) return fail(lock.error().error);
  return WorkFolder{fs::path(std::move(dir)), std::move(*lock)};
}

// The lock under which `path` may be removed; nullopt while an install in progress (of any copy of
// the program) works in it. What is no folder takes no lock.
std::optional<platform::FolderLock> lock_unless_in_use(const fs::path& path) {
  platform::UniqueFd fd = platform::open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::optional<platform::FolderLock>(std::in_place);
  auto lock = platform::lock_folder(std::move(fd), {.name = kLockFile});
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// The version folder `current` names, empty when there is none.
std::string current_version_name(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return {};
  return target.filename().string();
}

// True when `current` is the link to versions/<version> that a switch makes.
bool names(const InstallPaths& paths, const std::string& version) {
  std::error_code ec;
  return fs::read_symlink(paths.root / "current", ec) == fs::path("versions") / version && !ec;
}

void remove_prefixed(const InstallLock&, const fs::path& dir, std::string_view prefix, std::vector<fs::path>& removed) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    const auto lock = lock_unless_in_use(it->path());
    std::error_code rm;
    if (lock && fs::remove_all(it->path(), rm) > 0 && !rm) removed.push_back(it->path());
  }
}

std::vector<fs::path> remove_leftovers_locked(const InstallLock& lock, const InstallPaths& paths) {
  std::vector<fs::path> removed;
  remove_prefixed(lock, paths.root, kWorkPrefix, removed);
  remove_prefixed(lock, paths.root, kLinkPrefix, removed);
  remove_prefixed(lock, paths.root / "versions", kStagingPrefix, removed);
  remove_prefixed(lock, paths.root / "versions", kRemovedPrefix, removed);
  return removed;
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

// Removes what stands under a version's name. A folder is first renamed to a leftover name, so a
// removal cut short leaves nothing that looks installed; the next clean-up takes the rest. 0 or an
// errno.
int remove_version(const InstallLock&, const fs::path& folder) {
  std::error_code ec;
  if (!is_real_folder(folder)) {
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

std::vector<fs::path> remove_unused(const InstallLock& lock, const InstallPaths& paths,
                                    const std::vector<std::string>& keep) {
  std::vector<fs::path> removed;
  const fs::path versions = paths.root / "versions";
  const InUse u = in_use(paths.root);
  if (u.current.empty()) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names with a dot in front are the leftovers' (remove_leftovers), not versions.
    if (name[0] == '.' || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (!needed(u, versions, name) && remove_version(lock, it->path()) == 0) removed.push_back(it->path());
  }
  return removed;
}

// Puts `staged` at `target` in one step. What stands at `target` already (a folder, which may be the
// one `current` names, a link or a file) is swapped to the staged name, where the caller removes it;
// so `current` never names a missing folder. 0 or an errno.
int move_into_place(const InstallLock& lock, const fs::path& staged, const fs::path& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return 0;
  // ENOENT: nothing there; EINVAL: a file system without the exchange.
  const int e = errno;
  if (e != ENOENT && e != EINVAL) return e;
  if (e == EINVAL) {
    if (const int r = remove_version(lock, target); r != 0 && r != ENOENT) return r;
  }
  return ::rename(staged.c_str(), target.c_str()) == 0 ? 0 : errno;
}

std::string could_not(const std::string& what, int err) { return "could not " + what + ": " + std::strerror(err); }

// Points `current` at versions/<version>, unless it does already: a new link beside it (one that a
// killed install left goes first) renamed over it in one step. 0 or an errno; what fails once
// `current` names the version goes into `warnings`.
int switch_current(const InstallLock&, const InstallPaths& paths, const std::string& version,
                   std::vector<std::string>& warnings) {
  if (names(paths, version)) return 0;
  const fs::path link = paths.root / (std::string(kLinkPrefix) + "new");
  ::unlink(link.c_str());
  if (::symlink((fs::path("versions") / version).c_str(), link.c_str()) != 0) return errno;
  if (::rename(link.c_str(), (paths.root / "current").c_str()) != 0) {
    const int e = errno;
    ::unlink(link.c_str());
    return e;
  }
  if (!platform::sync_folder(paths.root)) {
    const int e = errno;
    warnings.push_back(could_not("sync " + paths.root.string(), e));
  }
  return 0;
}

// A staging folder for a new folder of `version`, to be filled and then given to put_in_place.
// Locked until the install is done: no clean-up takes it while it is filled. Removed when dropped:
// what it replaced goes with it.
tl::expected<std::unique_ptr<WorkDir>, int> make_staging(const InstallLock& lock, const fs::path& versions,
                                                         const std::string& version) {
  auto dir = make_locked_dir(lock, versions, std::string(kStagingPrefix) + version + "-");
  if (!dir) return tl::unexpected(dir.error());
  std::unique_ptr<WorkDir> staging(new WorkDir{std::move(*dir)});
  if (::chmod(staging->folder.path.c_str(), 0755) != 0) return tl::unexpected(errno);
  return staging;
}

// Gives the filled staging folder the name of `version`, with the record of the version before it,
// and makes it current; then removes what stood under that name. 0 or an errno; what fails once
// `current` starts the new folder goes into `warnings`.
int put_in_place(const InstallLock& lock, const InstallPaths& paths, WorkDir& staging, const std::string& version,
                 std::vector<std::string>& warnings) {
  const fs::path versions = paths.root / "versions";
  // Read under the lock: `current` is what this install replaces, and stays so until it switches.
  const std::string now = current_version_name(paths.root);
  if (const auto previous = record_for(versions, now, version)) {
    if (const int e = write_record(staging.folder.path / kPreviousFile, *previous); e != 0) return e;
  }
  // Where the staging folder is locked by a file, that file goes now: the install folder's lock keeps
  // clean-ups off it from here on.
  if (staging.folder.lock.file) ::unlink((staging.folder.path / kLockFile).c_str());
  // Where `current` names the version already, the exchange is the switch.
  const bool switched_by_move = names(paths, version);
  if (const int e = move_into_place(lock, staging.folder.path, versions / version); e != 0) return e;
  if (!platform::sync_folder(versions)) {
    const int e = errno;
    if (!switched_by_move) return e;
    warnings.push_back(could_not("sync " + versions.string(), e));
  }
  if (const int e = switch_current(lock, paths, version, warnings); e != 0) return e;
  std::error_code ec;
  fs::remove_all(staging.folder.path, ec);
  if (ec)
    warnings.push_back(could_not("remove " + staging.folder.path.string() + ", the folder it replaced", ec.value()));
  staging.folder.path.clear();
  return 0;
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

tl::expected<InstallLock, platform::LockFailure> lock_install_folder(const InstallPaths& paths) {
  auto held = platform::lock_folder(paths.root, {.name = kLockFile}, paths.lock);
  if (!held) return tl::unexpected(held.error());
  return InstallLock{std::move(*held)};
}

std::string holder_text(const platform::LockHolder& h) {
  std::string text = "another copy of Quorvel";
  if (h.pid > 0) text += " (process " + std::to_string(h.pid) + (h.program.empty() ? "" : ", " + h.program) + ")";
  return text;
}

std::string update_lock_failure(const InstallPaths& paths, const platform::LockFailure& f) {
  if (!f.held()) return failed(f.error).value();
  std::string who = "einem anderen Quorvel";
  if (f.holder.pid > 0)
    who +=
        " (Prozess " + std::to_string(f.holder.pid) + (f.holder.program.empty() ? "" : ", " + f.holder.program) + ")";
  return "Das Update wurde nicht installiert: Der Installationsordner " + paths.root.string() + " ist seit " +
         seconds(paths.lock.wait) + " Sekunden von " + who + " belegt. Bitte später erneut versuchen.";
}

tl::expected<WorkFolder, std::string> make_work_dir(const InstallPaths& paths) {
  std::error_code ec;
  fs::create_directories(paths.root, ec);
  if (ec) return failed(ec.value());
  const auto lock = lock_install_folder(paths);
  if (!lock) return tl::unexpected(update_lock_failure(paths, lock.error()));
  auto dir = make_locked_dir(*lock, paths.root, kWorkPrefix);
  if (!dir) return failed(dir.error());
  return std::move(*dir);
}

tl::expected<std::vector<fs::path>, platform::LockFailure> remove_leftovers(const InstallPaths& paths) {
  const auto lock = lock_install_folder(paths);
  if (!lock) return tl::unexpected(lock.error());
  return remove_leftovers_locked(*lock, paths);
}

tl::expected<std::vector<fs::path>, platform::LockFailure> remove_unused_versions(
    const InstallPaths& paths, const std::vector<std::string>& keep) {
  const auto lock = lock_install_folder(paths);
  if (!lock) return tl::unexpected(lock.error());
  return remove_unused(*lock, paths, keep);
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
  std::unique_ptr<WorkDir> staging;
  {
    const auto lock = lock_install_folder(paths);
    if (!lock) return tl::unexpected(update_lock_failure(paths, lock.error()));
    auto made = make_staging(*lock, versions, version);
    if (!made) return failed(made.error());
    staging = std::move(*made);
  }
  // Unpacked outside the lock: the staging folder's own lock keeps other copies' clean-ups off it.
  const fs::path& dir = staging->folder.path;
  if (auto u = unpack_tar(package, dir); !u) return u;
  struct stat st;
  if (::lstat((dir / kProgramFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return tl::unexpected(std::string("Das Update-Paket enthält kein ausführbares Programm."));
  // Written before the folder gets its name: a version folder without it was not verified here.
  if (const int e = write_record(dir / kSignatureFile, signature_file); e != 0) return failed(e);

  const auto lock = lock_install_folder(paths);
  if (!lock) return tl::unexpected(update_lock_failure(paths, lock.error()));
  // A folder of this version already there (a stopped install's, or one never verified) is replaced.
  // What fails once the new version starts is left to the next clean-up.
  std::vector<std::string> after_switch;
  if (const int e = put_in_place(*lock, paths, *staging, version, after_switch); e != 0) return failed(e);
  // Keep the new version and the one still running; older ones only take space.
  remove_unused(*lock, paths, keep);
  return {};
}

tl::expected<BuildInstall, std::string> install_build(const InstallPaths& paths, const fs::path& program,
                                                      const std::string& version) {
  auto fail = [](int err) { return tl::unexpected("cannot install the build: " + std::string(std::strerror(err))); };
  auto not_locked = [&](const platform::LockFailure& f) {
    if (!f.held()) return fail(f.error);
    return tl::unexpected("cannot install the build: " + holder_text(f.holder) + " has held the install folder " +
                          paths.root.string() + " for " + seconds(paths.lock.wait) +
                          " s; try again once it has ended, or end it");
  };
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
  // What starts where the build is not installed, decided under the lock; nullopt: the build is.
  auto settled = [&](const InstallLock& lock) -> std::optional<tl::expected<BuildInstall, std::string>> {
    const std::string now = current_version_name(paths.root);
    // An update newer than the build stays what starts: the build would take the user back.
    if (const std::optional<Version> running = parse_version(now); running && verified(now)) {
      if (compare(*running, *built) > 0) return BuildInstall{now, false, {}};
    }
    if (!verified(version)) return std::nullopt;
    BuildInstall kept{version, false, {}};
    if (const int e = switch_current(lock, paths, version, kept.warnings); e != 0) return fail(e);
    return kept;
  };

  std::unique_ptr<WorkDir> staging;
  {
    const auto lock = lock_install_folder(paths);
    if (!lock) return not_locked(lock.error());
    // What killed runs left goes first: a copy of a build is as large as the program.
    remove_leftovers_locked(*lock, paths);
    if (auto done = settled(*lock)) return std::move(*done);
    auto made = make_staging(*lock, versions, version);
    if (!made) return fail(made.error());
    staging = std::move(*made);
  }
  // Copied outside the lock: the staging folder's own lock keeps other copies' clean-ups off it.
  if (const int e = copy_program(program, staging->folder.path / kProgramFile); e != 0) return fail(e);
  const auto lock = lock_install_folder(paths);
  if (!lock) return not_locked(lock.error());
  // Decided again: another copy may have switched `current` during the copy.
  if (auto done = settled(*lock)) return std::move(*done);
  BuildInstall installed{version, true, {}};
  if (const int e = put_in_place(*lock, paths, *staging, version, installed.warnings); e != 0) return fail(e);
  return installed;
}

}  // namespace quorvel::updater

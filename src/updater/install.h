// The program's install folder and the switch to a new version.
//
//   <root>/versions/<version>/   one unpacked package per version, the program file "quorvel" inside,
//                                with the signature it was verified with and the version it replaced
//   <root>/current               a symbolic link "versions/<version>" naming the version that runs
//
// A new version is unpacked into a staging folder beside the others, renamed into place, and
// `current` is switched by renaming a new link over it. Until that last rename the running version
// is what starts; a failure at any step leaves it untouched.
//
// Every copy of the program and quorvel-install share the folder. Each step that changes
// versions/ or `current` (making a work folder, moving a version into place, writing its record of
// the version before, switching, removing) runs under one lock of the whole folder, so no other
// copy changes them between a decision and its step. Downloads, unpacks and copies run outside it,
// in work folders of their own, locked by the folder's own lock while in use.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file.h"
#include "platform/folder_lock.h"

namespace quorvel::updater {

inline constexpr const char* kProgramFile = "quorvel";

// How long a change waits for another copy that holds the install folder's lock.
inline constexpr std::chrono::seconds kInstallLockWait{30};

struct InstallPaths {
  std::filesystem::path root;
  // How a change waits for the folder's lock: how long, and whom it tells that it waits.
  platform::LockOptions lock{.wait = kInstallLockWait};
};

// ~/.local/lib/quorvel (from $HOME).
InstallPaths default_install_paths();

// The program that a restart should start: <root>/current/quorvel.
std::filesystem::path current_program(const InstallPaths& paths);

// True when `current` already names `version` and its program is in place.
bool is_current(const InstallPaths& paths, const std::string& version);

// True when `program` is <root>/versions/<version>/quorvel (links resolved).
bool is_installed_version(const InstallPaths& paths, const std::filesystem::path& program);

// The program a restart starts: <root>/current/quorvel when `running` (the running program's file)
// is one of the installed versions and that file exists, else `running` itself. A restart after
// an update thereby starts the new version, not the old file it was started from.
std::filesystem::path restart_program(const InstallPaths& paths, const std::filesystem::path& running);

// The lock of the install folder, held while versions/ or `current` change: a lock of the folder
// itself, or where its file system refuses that, of the lock file ".lock" in it (platform::lock_folder).
// Waits `paths.lock.wait` at most while another copy holds it; the system ends it with the process, so
// a kill leaves no lock behind.
struct InstallLock {
  platform::FolderLock held;
};
tl::expected<InstallLock, platform::LockFailure> lock_install_folder(const InstallPaths& paths);

// The English words for a copy that holds the install folder: "another copy of Quorvel (process 12,
// quorvel)", without what the system cannot tell.
std::string holder_text(const platform::LockHolder& holder);

// Why an update was not installed when the install folder's lock could not be had, for the page.
std::string update_lock_failure(const InstallPaths& paths, const platform::LockFailure& failure);

// A folder that an install works in, locked while `lock` is open: the clean-up of every copy of the
// program (copies on other data folders share the root) leaves it alone.
struct WorkFolder {
  std::filesystem::path path;
  platform::FolderLock lock;
};

// A WorkFolder that is removed, before its lock ends, when it goes out of scope.
struct WorkDir {
  WorkFolder folder;
  ~WorkDir();
};

// A fresh private folder under the root for one download.
tl::expected<WorkFolder, std::string> make_work_dir(const InstallPaths& paths);

// Removes what an interrupted earlier install left behind (work and staging folders, new links,
// version folders whose removal was cut short) but what an install in progress works in; returns
// what it removed, or why the folder's lock could not be had.
tl::expected<std::vector<std::filesystem::path>, platform::LockFailure> remove_leftovers(const InstallPaths& paths);

// Removes the version folders other than the one `current` names, the one before it (which
// `current` named until it was switched to) and those in `keep`; returns what it removed. Where
// the one before is not known (the current folder was not installed by this updater, or its record
// names no version folder), only folders installed from the current one that never became current
// are removed. Or why the folder's lock could not be had.
tl::expected<std::vector<std::filesystem::path>, platform::LockFailure> remove_unused_versions(
    const InstallPaths& paths, const std::vector<std::string>& keep = {});

// The text of the signature file that the folder of `version` was verified and installed with;
// nullopt for a folder that install_package did not make.
std::optional<std::string> installed_signature(const InstallPaths& paths, const std::string& version);

// Unpacks the verified `package` as `version`, keeps `signature_file` with it and makes it current;
// then removes the unused versions but those in `keep`. A folder of `version` already there is
// replaced.
tl::expected<void, std::string> install_package(const InstallPaths& paths, const std::filesystem::path& package,
                                                const std::string& version, std::string_view signature_file,
                                                const std::vector<std::string>& keep = {});

// How install_build left the install folder.
struct BuildInstall {
  std::string starts;  // the version `current` names
  bool installed;      // the build is that version's program now
  // What failed once `current` started the build: the install stands, and what is left over goes
  // at the next clean-up.
  std::vector<std::string> warnings;
};

// Installs the program file `program`, a build of `version`, as versions/<version>/quorvel and makes
// it current. A verified release stays as it is: one of the build's version is made current instead,
// and one that `current` names and that is newer than the build stays current. The folder of
// `version` (whatever stands under its name: a folder, a link, a file) is replaced in one step and
// `current` switched in one, so a kill at any moment leaves a version that starts. What killed
// installs left goes first (remove_leftovers).
tl::expected<BuildInstall, std::string> install_build(const InstallPaths& paths, const std::filesystem::path& program,
                                                      const std::string& version);

}  // namespace quorvel::updater

// scripts/install-program, which scripts/run uses to start the build from the installation folder:
// run against a temporary HOME, the program it installs runs from an installed version, and the
// updater's clean-up at that program's start keeps every version folder it should; killed at any
// moment, it leaves a version that starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "constants.h"
#include "platform/file.h"
#include "support/eventually.h"
#include "support/stopped_holder.h"
#include "support/syscall_gate.h"
#include "support/temp_dir.h"
#include "support/update_package.h"
#include "updater/make_updater.h"

extern char** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;  // the raw wait status
  std::string out, err;
};

// Starts `argv` with HOME set to `home`, in a process group of its own, its output into `out` and
// `err` (descriptors or -1); the process id or -1.
pid_t start(const std::vector<std::string>& argv, const fs::path& home, int out, int err) {
  std::vector<std::string> env_text{"HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs `argv` with HOME set to `home` to its end.
Ran run(const std::vector<std::string>& argv, const fs::path& home) {
  test::TempDir dir;
  const platform::UniqueFd out = platform::open_fd(dir / "out", O_WRONLY | O_CREAT, 0600);
  const platform::UniqueFd err = platform::open_fd(dir / "err", O_WRONLY | O_CREAT, 0600);
  Ran r;
  const pid_t pid = start(argv, home, out.get(), err.get());
  if (pid > 0) ::waitpid(pid, &r.status, 0);
  r.out = test::read_file(dir / "out");
  r.err = test::read_file(dir / "err");
  return r;
}

std::vector<std::string> install_program(const fs::path& build) {
  return {(fs::path(QV_SOURCE_DIR) / "scripts/install-program").string(), build.string(), QV_INSTALL_PATH};
}

// Every file under `dir` but those under `but`, with the size and a digest of its contents; links by
// what they name.
std::map<std::string, std::string> files_under(const fs::path& dir, const fs::path& but) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == but) it.disable_recursion_pending();
    const std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[name] = std::to_string(fs::file_size(it->path())) + " bytes, digest " +
                    std::to_string(std::hash<std::string>{}(test::read_file(it->path())));
    }
  }
  return files;
}

// `current` names the folder of `version`, whose program is whole (`program`), a regular file and
// executable, and whose record of the version before is `previous` (nullopt: none); the empty text,
// else what is wrong.
std::string starts(const fs::path& root, const std::string& version, const std::string& program,
                   const std::optional<std::string>& previous) {
  const fs::path current = root / "current";
  std::error_code ec;
  if (fs::read_symlink(current, ec) != fs::path("versions") / version) return "current names another folder";
  struct stat st;
  if (::stat((current / "quorvel").c_str(), &st) != 0) return "current/quorvel is missing";
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return "current/quorvel is no executable file";
  if (test::read_file(current / "quorvel") != program) return "current/quorvel is not whole";
  const bool recorded = fs::exists(current / ".previous", ec);
  if (recorded != previous.has_value() || (previous && test::read_file(current / ".previous") != *previous))
    return "the record of the version before is not kept";
  return "";
}

// The updater's clean-up at the start of the program `running`.
void clean_up_at_start(const InstallPaths& paths, const fs::path& running) {
  UpdaterOptions o;
  o.public_key = testing::make_signing_key().public_key_config();
  o.paths = paths;
  o.running_program = running;
  auto u = make_updater(std::move(o));
  ASSERT_TRUE(u) << u.error();
  (*u)->remove_leftovers_at_start();
}

// A program that prints the file it runs from, as the system resolves it.
constexpr const char* kProgram = "/usr/bin/readlink";

TEST(InstallScript, InstallsTheBuildAsTheCurrentVersion) {
  const std::string v = kAppVersion;
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> before;  // what the install folder holds
    std::string starts;                                // the version `current` names afterwards
    bool build_installed;                              // else the versions folder stays as it was
    std::optional<std::string> previous;               // the record in the folder of `starts` afterwards
    std::vector<std::string> entries;
    std::vector<std::string> says;  // what its one line of output names ("{build}": the build's path)
  };
  auto link_current = [](const fs::path& root, const std::string& to) {
    fs::remove(root / "current");
    fs::create_directory_symlink(fs::path("versions") / to, root / "current");
  };
  auto verified = [](const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(kProgram, folder / "quorvel");
    test::write_file(folder / ".release.minisig", "the signature it was verified with");
  };
  // A folder beside the install folder that looks like a verified version.
  auto elsewhere = [&](const fs::path& root) {
    verified(root.parent_path() / "elsewhere");
    return root.parent_path() / "elsewhere";
  };
  const std::vector<Case> cases{
      {"a first start", [](const fs::path&) {}, v, true, std::nullopt, {"current", "versions", "versions/" + v}, {}},
      {"a rebuild",
       [&](const fs::path& root) {
         test::write_file(root / "versions" / v / "quorvel", "an earlier build");
         test::write_file(root / "versions" / v / ".previous", "0.1.100");
         test::write_file(root / "versions/0.1.100/quorvel", "the version before");
         link_current(root, v);
       },
       v,
       true,
       "0.1.100",
       {"current", "versions", "versions/0.1.100", "versions/" + v},
       {}},
      {"a start after an update to a release older than the build",
       [&](const fs::path& root) {
         test::write_file(root / "versions" / v / "quorvel", "an earlier build");
         verified(root / "versions/0.1.100");
         link_current(root, "0.1.100");
       },
       v,
       true,
       "0.1.100",
       {"current", "versions", "versions/0.1.100", "versions/" + v},
       {}},
      {"a start after an update to a release newer than the build",
       [&](const fs::path& root) {
         test::write_file(root / "versions" / v / "quorvel", "an earlier build");
         verified(root / "versions/99.0.0");
         test::write_file(root / "versions/99.0.0/.previous", v);
         link_current(root, "99.0.0");
       },
       "99.0.0",
       false,
       v,
       {"current", "versions", "versions/" + v, "versions/99.0.0"},
       {"update 99.0.0", "starts", "{build}"}},
      {"a verified release of the build's version",
       [&](const fs::path& root) {
         verified(root / "versions" / v);
         test::write_file(root / "versions" / v / ".previous", "0.1.100");
         test::write_file(root / "versions/0.1.100/quorvel", "the version before");
       },
       v,
       false,
       "0.1.100",
       {"current", "versions", "versions/0.1.100", "versions/" + v},
       {"verified release " + v, "starts"}},
      {"a link in place of the build's version folder",
       [&](const fs::path& root) {
         fs::create_directories(root / "versions");
         fs::create_directory_symlink(elsewhere(root), root / "versions" / v);
         link_current(root, v);
       },
       v,
       true,
       std::nullopt,
       {"current", "versions", "versions/" + v},
       {}},
      {"a link naming nothing in place of the build's version folder",
       [&](const fs::path& root) {
         fs::create_directories(root / "versions");
         fs::create_directory_symlink("gone", root / "versions" / v);
       },
       v,
       true,
       std::nullopt,
       {"current", "versions", "versions/" + v},
       {}},
      {"a file in place of the build's version folder",
       [&](const fs::path& root) { test::write_file(root / "versions" / v, "not a folder"); },
       v,
       true,
       std::nullopt,
       {"current", "versions", "versions/" + v},
       {}},
  };

  for (const auto& c : cases) {
    test::TempDir home;
    const InstallPaths paths{home / ".local/lib/quorvel"};
    c.before(paths.root);
    const fs::path build = home / "build/quorvel";
    fs::create_directories(build.parent_path());
    fs::copy_file(kProgram, build);
    const auto outside = files_under(home.path(), paths.root);
    const auto versions = files_under(paths.root / "versions", {});

    const Ran installed = run(install_program(build), home.path());
    ASSERT_TRUE(WIFEXITED(installed.status) && WEXITSTATUS(installed.status) == 0) << c.what << ": " << installed.err;
    EXPECT_EQ(fs::read_symlink(paths.root / "current"), fs::path("versions") / c.starts) << c.what;
    const fs::path folder = paths.root / "versions" / c.starts;
    EXPECT_EQ(fs::exists(folder / ".release.minisig"), !c.build_installed) << c.what;
    EXPECT_EQ(test::read_file(folder / "quorvel"), test::read_file(kProgram)) << c.what;
    EXPECT_EQ(fs::exists(folder / ".previous") ? std::optional(test::read_file(folder / ".previous")) : std::nullopt,
              c.previous)
        << c.what;
    EXPECT_EQ(testing::install_entries(paths.root), c.entries) << c.what;
    if (!c.build_installed) {
      EXPECT_EQ(files_under(paths.root / "versions", {}), versions) << c.what;
    }
    // What a link in the install folder names is not the install's to change.
    EXPECT_EQ(files_under(home.path(), paths.root), outside) << c.what;
    EXPECT_EQ(installed.out, "") << c.what;
    if (c.says.empty()) {
      EXPECT_EQ(installed.err, "") << c.what;
    } else {
      EXPECT_EQ(std::count(installed.err.begin(), installed.err.end(), '\n'), 1) << c.what << ": " << installed.err;
    }
    for (std::string piece : c.says) {
      if (piece == "{build}") piece = build.string();
      EXPECT_NE(installed.err.find(piece), std::string::npos) << c.what << ": " << installed.err;
    }

    // Started as scripts/run starts it, the program runs from an installed version: the updater's
    // clean-up at its start runs and removes a leftover, and nothing else.
    Ran ran = run({current_program(paths).string(), "/proc/self/exe"}, home.path());
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << c.what;
    std::string exe = ran.out;
    if (!exe.empty() && exe.back() == '\n') exe.pop_back();
    EXPECT_EQ(fs::path(exe), fs::canonical(folder / "quorvel")) << c.what;
    EXPECT_TRUE(is_installed_version(paths, exe)) << c.what;
    test::write_file(paths.root / ".incoming-Ab12Cd/package.tar", "half a download");
    clean_up_at_start(paths, exe);
    EXPECT_EQ(testing::install_entries(paths.root), c.entries) << c.what;
  }
}

// A HOME whose install folder has `current` at 0.1.100, and a build to re-install there.
struct Reinstall {
  const std::string v = kAppVersion;
  test::TempDir home;
  const InstallPaths paths{home / ".local/lib/quorvel"};
  const fs::path build = home / "build/quorvel";
  const std::string program = test::read_file(kProgram);

  Reinstall() {
    test::write_file(paths.root / "versions/0.1.100/quorvel", "the version before");
    fs::create_directory_symlink("versions/0.1.100", paths.root / "current");
    fs::create_directories(build.parent_path());
    fs::copy_file(kProgram, build);
  }
};

// A re-install killed at any moment (the script and all it started, at once) leaves `current`
// naming the version's folder, whose program is whole and executable and whose record of the
// version before is kept; what the killed runs left, the start-up clean-up removes.
TEST(InstallScript, AReinstallKilledAtAnyMomentLeavesAVersionThatStarts) {
  const Reinstall re;
  const std::string& v = re.v;
  const test::TempDir& home = re.home;
  const InstallPaths& paths = re.paths;
  const fs::path& build = re.build;
  const std::string& program = re.program;

  // The kills fall anywhere in a run and a little after; a run takes about as long as the quickest
  // of a few whole ones. The wait only picks the moment of a kill: what is checked after it holds at
  // every moment, however slow the machine, and a run that ends before its kill is checked alike.
  auto took = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const Ran whole = run(install_program(build), home.path());
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.err;
    took =
        std::min(took, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> moment(0, took.count() * 3 / 2);

  for (int n = 1; n <= 200; ++n) {
    const pid_t pid = start(install_program(build), home.path(), -1, -1);
    ASSERT_GT(pid, 0);
    const long at = moment(random);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string when = "kill " + std::to_string(n) + " after " + std::to_string(at) + " us";
    ASSERT_EQ(starts(paths.root, v, program, "0.1.100"), "") << when;
  }

  clean_up_at_start(paths, current_program(paths));
  EXPECT_EQ(testing::install_entries(paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.100", "versions/" + v}));
}

// A re-install killed at each of its steps in turn: the script and all it started, at once, while
// one of its calls that lock, rename, link or remove waits on entry (the calls of the one-step
// exchange among them, and what would be the step between two renames). After every kill `current`
// starts the version's folder with its record of the version before, and the next run removes what
// the killed one left, before the program's own start does.
TEST(InstallScript, AReinstallKilledAtEachOfItsStepsLeavesAVersionThatStarts) {
  const Reinstall re;
  const std::string& v = re.v;
  const test::TempDir& home = re.home;
  const InstallPaths& paths = re.paths;
  const fs::path& build = re.build;
  const std::string& program = re.program;
  const Ran first = run(install_program(build), home.path());
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.err;

  const std::vector<std::string> entries{"current", "versions", "versions/0.1.100", "versions/" + v};
  std::vector<long> calls = testing::rename_and_flock_calls();
  for (long nr : {
#ifdef __NR_unlink
           __NR_unlink, __NR_rmdir, __NR_symlink, __NR_mkdir,
#endif
           __NR_unlinkat, __NR_symlinkat, __NR_mkdirat})
    calls.push_back(nr);
  for (size_t at = 1;; ++at) {
    std::atomic<pid_t> pid{0};
    size_t seen = 0;
    long killed_in = -1;
    const std::string gate = testing::run_stopping_at(
        calls,
        [&] {
          const pid_t p = start(install_program(build), home.path(), -1, -1);
          pid = p;
          int status = 0;
          if (p > 0) ::waitpid(p, &status, 0);
        },
        [&](const testing::StoppedCall& call) {
          if (++seen != at) return;
          killed_in = call.nr;
          EXPECT_TRUE(test::eventually([&] { return pid != 0; }));
          ::kill(-pid, SIGKILL);
        });
    if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
    ASSERT_EQ(gate, "");
    ASSERT_GT(pid, 0);
    const std::string when =
        "killed on entry to its call " + std::to_string(at) + " (system call " + std::to_string(killed_in) + ")";
    ASSERT_EQ(starts(paths.root, v, program, "0.1.100"), "") << when;
    // Fewer calls than `at`: this run was not killed, and every step has had its kill.
    if (seen < at) break;
    // The next run removes what the killed one left; so each killed run starts alike.
    const Ran next = run(install_program(build), home.path());
    ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << when << ": " << next.err;
    ASSERT_EQ(testing::install_entries(paths.root), entries) << when;
  }
  clean_up_at_start(paths, current_program(paths));
  EXPECT_EQ(testing::install_entries(paths.root), entries);
}

// On an install folder with few free inodes (none up to six), the install fails exactly where
// `current` does not start the new build: where it fails, the earlier build still starts with its
// record, and where the build starts, the install has not failed. With or without a record to keep.
TEST(InstallScript, WithFewFreeInodesTheInstallFailsExactlyWhereTheBuildDoesNotStart) {
  const std::string v = kAppVersion;
  const std::string program = test::read_file(kProgram);
  const std::string earlier = "#!/bin/sh\necho an earlier build\n";
  for (const bool recorded : {true, false}) {
    for (int free = 0; free <= 6; ++free) {
      const std::string what = std::to_string(free) + " free, " + (recorded ? "with" : "without") + " a record";
      test::TempDir home;
      if (::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
      struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
      } unmount{home.path()};
      const InstallPaths paths{home / ".local/lib/quorvel"};
      test::write_file(paths.root / "versions/0.1.100/quorvel", "the version before");
      const fs::path folder = paths.root / "versions" / v;
      test::write_file(folder / "quorvel", earlier);
      fs::permissions(folder / "quorvel", fs::perms::owner_all);
      if (recorded) test::write_file(folder / ".previous", "0.1.100");
      fs::create_directory_symlink(fs::path("versions") / v, paths.root / "current");
      const fs::path build = home / "build/quorvel";
      fs::create_directories(build.parent_path());
      fs::copy_file(kProgram, build);
      // Every inode taken, then `free` of them given back.
      const fs::path fill = home / "fill";
      fs::create_directories(fill);
      int made = 0;
      for (;; ++made) {
        const platform::UniqueFd f = platform::open_fd(fill / std::to_string(made), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!f) break;
      }
      ASSERT_EQ(errno, ENOSPC) << what;
      ASSERT_GE(made, free) << what;
      for (int i = 0; i < free; ++i) fs::remove(fill / std::to_string(i));

      const Ran installed = run(install_program(build), home.path());
      ASSERT_TRUE(WIFEXITED(installed.status)) << what;
      const int code = WEXITSTATUS(installed.status);
      const std::optional<std::string> previous = recorded ? std::optional<std::string>("0.1.100") : std::nullopt;
      if (code == 0) {
        EXPECT_EQ(starts(paths.root, v, program, previous), "") << what << ": " << installed.err;
      } else {
        EXPECT_EQ(code, 1) << what;
        EXPECT_EQ(starts(paths.root, v, earlier, previous), "") << what << ": " << installed.err;
      }
      if (free == 6) {
        EXPECT_EQ(code, 0) << what << ": " << installed.err;
      }
    }
  }
}

// A copy stopped while it holds the install folder's lock (SIGSTOP, a debugger, a removal stuck in
// I/O) holds the install up only for its bound: the install says at once that it waits, and for
// whom, then that the other copy holds the folder, and installs nothing.
TEST(InstallScript, AStoppedCopyHoldingTheFolderEndsTheInstallAtItsBoundInClearWords) {
  const Reinstall re;
  test::StoppedHolder holder(re.paths.root);
  ASSERT_TRUE(holder.holding());
  test::TempDir out;
  const platform::UniqueFd err = platform::open_fd(out / "err", O_WRONLY | O_CREAT, 0600);
  const pid_t pid = start({QV_INSTALL_PATH, "--wait", "2", re.paths.root.string(), re.v, re.build.string()},
                          re.home.path(), -1, err.get());
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(20));
  if (!ended) {
    holder.end();
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string who =
      "another copy of Quorvel (process " + std::to_string(holder.pid()) + ", " + holder.program() + ")";
  EXPECT_EQ(test::read_file(out / "err"), "quorvel-install: " + who + " is changing the install folder " +
                                              re.paths.root.string() +
                                              "; waiting for it, up to 2 s\n"
                                              "quorvel-install: cannot install the build: " +
                                              who + " has held the install folder " + re.paths.root.string() +
                                              " for 2 s; try again once it has ended, or end it\n");
  holder.end();
  EXPECT_EQ(fs::read_symlink(re.paths.root / "current"), "versions/0.1.100");
  EXPECT_EQ(testing::install_entries(re.paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.100"}));
}

// On a home that refuses locks on folders (NFS emulates flock with byte-range locks, which need a
// descriptor open for writing), the install works under a lock file in the install folder, and so
// does the clean-up at the start of the program it installed.
TEST(InstallScript, InstallsOnAHomeThatRefusesLocksOnFolders) {
  const Reinstall re;
  Ran installed;
  const std::string gate = testing::run_answering(
      {__NR_flock}, [&] { installed = run(install_program(re.build), re.home.path()); },
      testing::refuse_flock_as_nfs_does);
  if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
  ASSERT_EQ(gate, "");
  ASSERT_TRUE(WIFEXITED(installed.status) && WEXITSTATUS(installed.status) == 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(starts(re.paths.root, re.v, re.program, "0.1.100"), "");
  const std::vector<std::string> entries{".lock", "current", "versions", "versions/0.1.100", "versions/" + re.v};
  EXPECT_EQ(testing::install_entries(re.paths.root), entries);

  test::write_file(re.paths.root / ".incoming-Ab12Cd/package.tar", "half a download");
  const std::string tidy = testing::run_answering(
      {__NR_flock}, [&] { clean_up_at_start(re.paths, current_program(re.paths)); }, testing::refuse_flock_as_nfs_does);
  ASSERT_EQ(tidy, "");
  EXPECT_EQ(testing::install_entries(re.paths.root), entries);
}

}  // namespace
}  // namespace quorvel::updater

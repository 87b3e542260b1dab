// scripts/install-program, which scripts/run uses to start the build from the installation folder:
// run against a temporary HOME, the program it installs runs from an installed version, and the
// updater's clean-up at that program's start keeps every version folder it should.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "constants.h"
#include "support/temp_dir.h"
#include "support/update_package.h"
#include "updater/make_updater.h"

extern char** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;

// Runs `argv` with HOME set to `home`; the raw wait status and what it wrote to stdout.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const fs::path& home) {
  std::vector<std::string> env_text{"HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {-1, {}};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return {status, text};
}

// A program that prints the file it runs from, as the system resolves it.
constexpr const char* kProgram = "/usr/bin/readlink";

TEST(InstallScript, InstallsTheBuildAsTheCurrentVersion) {
  const std::string v = kAppVersion;
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> before;  // what the install folder holds
    bool build_installed;                              // else the folder of `v` stays as it was
    std::optional<std::string> previous;               // the record in the folder of `v` afterwards
    std::vector<std::string> entries;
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
  const std::vector<Case> cases{
      {"a first start", [](const fs::path&) {}, true, std::nullopt, {"current", "versions", "versions/" + v}},
      {"a rebuild",
       [&](const fs::path& root) {
         test::write_file(root / "versions" / v / "quorvel", "an earlier build");
         test::write_file(root / "versions" / v / ".previous", "0.1.100");
         test::write_file(root / "versions/0.1.100/quorvel", "the version before");
         link_current(root, v);
       },
       true,
       "0.1.100",
       {"current", "versions", "versions/0.1.100", "versions/" + v}},
      {"a start after an update",
       [&](const fs::path& root) {
         test::write_file(root / "versions" / v / "quorvel", "an earlier build");
         verified(root / "versions/99.0.0");
         test::write_file(root / "versions/99.0.0/.previous", v);
         link_current(root, "99.0.0");
       },
       true,
       "99.0.0",
       {"current", "versions", "versions/" + v, "versions/99.0.0"}},
      {"a verified release of the build's version",
       [&](const fs::path& root) {
         verified(root / "versions" / v);
         test::write_file(root / "versions" / v / ".previous", "0.1.100");
         test::write_file(root / "versions/0.1.100/quorvel", "the version before");
       },
       false,
       "0.1.100",
       {"current", "versions", "versions/0.1.100", "versions/" + v}},
  };

  for (const auto& c : cases) {
    test::TempDir home;
    const InstallPaths paths{home / ".local/lib/quorvel"};
    c.before(paths.root);
    const fs::path build = home / "build/quorvel";
    fs::create_directories(build.parent_path());
    fs::copy_file(kProgram, build);

    const auto installed =
        run({(fs::path(QV_SOURCE_DIR) / "scripts/install-program").string(), build.string()}, home.path());
    ASSERT_TRUE(WIFEXITED(installed.first) && WEXITSTATUS(installed.first) == 0) << c.what;
    EXPECT_EQ(fs::read_symlink(paths.root / "current"), fs::path("versions") / v) << c.what;
    const fs::path folder = paths.root / "versions" / v;
    EXPECT_EQ(fs::exists(folder / ".release.minisig"), !c.build_installed) << c.what;
    EXPECT_EQ(test::read_file(folder / "quorvel"), test::read_file(kProgram)) << c.what;
    EXPECT_EQ(fs::exists(folder / ".previous") ? std::optional(test::read_file(folder / ".previous")) : std::nullopt,
              c.previous)
        << c.what;
    EXPECT_EQ(testing::install_entries(paths.root), c.entries) << c.what;

    // Started as scripts/run starts it, the program runs from an installed version: the updater's
    // clean-up at its start runs and removes a leftover, and nothing else.
    auto [status, exe] = run({current_program(paths).string(), "/proc/self/exe"}, home.path());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    if (!exe.empty() && exe.back() == '\n') exe.pop_back();
    EXPECT_EQ(fs::path(exe), fs::canonical(folder / "quorvel")) << c.what;
    EXPECT_TRUE(is_installed_version(paths, exe)) << c.what;
    test::write_file(paths.root / ".incoming-Ab12Cd/package.tar", "half a download");
    UpdaterOptions o;
    o.public_key = testing::make_signing_key().public_key_config();
    o.paths = paths;
    o.running_program = exe;
    auto u = make_updater(std::move(o));
    ASSERT_TRUE(u) << u.error();
    (*u)->remove_leftovers_at_start();
    EXPECT_EQ(testing::install_entries(paths.root), c.entries) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::updater

// The updater against a local HTTPS update server: check, download with progress, signature
// check and install into a temporary prefix, and every damaged or foreign update refused with the
// running version left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "constants.h"
#include "platform/file.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/stopped_holder.h"
#include "support/syscall_gate.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/update_package.h"
#include "support/update_server.h"
#include "updater/make_updater.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::UpdateServer;

struct Rig {
  test::TempDir tmp;
  InstallPaths paths{tmp / "prefix"};
  UpdateServer server;
  testing::SigningKey key = testing::make_signing_key();
  std::shared_ptr<api::HttpClient> http;

  Rig() {
    testing::install_running_version(paths.root, "0.1.123");
    auto c = api::HttpClient::create({.timeout_ms = 60'000, .extra_ca_pem = testing::test_pki().ca_text()});
    if (!c) throw std::runtime_error(c.error().display());
    http = *c;
  }

  std::unique_ptr<Updater> updater(long stall_timeout_s = 60, std::optional<fs::path> running_program = {}) {
    UpdaterOptions o;
    o.running_program = std::move(running_program);
    o.http = http;
    o.endpoint = server.endpoint_template();
    o.public_key = key.public_key_config();
    o.paths = paths;
    o.stall_timeout_s = stall_timeout_s;
    auto u = make_updater(std::move(o));
    if (!u) throw std::runtime_error(u.error());
    return std::move(*u);
  }

  // Serves `pkg` as `name` and offers it as release `version`, signed as release `signed_as`.
  Release offer(const std::string& name, const std::string& pkg, const std::string& version,
                const std::string& signed_as) {
    server.put_package(name, pkg);
    return {.current_version = "0.1.123",
            .version = version,
            .url = server.package_url(name),
            .signature = testing::base64(testing::sign_file(key, pkg, signed_as))};
  }

  std::string running() const { return fs::read_symlink(paths.root / "current").string(); }

  // Only the running version is there, whole, with nothing left over from the attempt.
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(running(), "versions/0.1.123") << what;
    EXPECT_EQ(test::read_file(paths.root / "current/quorvel"), "#!/bin/sh\necho 0.1.123\n") << what;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(paths.root))
      names.push_back(e.path().lexically_relative(paths.root).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"current", "versions", "versions/0.1.123", "versions/0.1.123/quorvel"}))
        << what;
  }
};

// An install held at the start of its download (its work folder made) until finish().
class HeldDownload {
 public:
  HeldDownload(Updater& u, Release rel)
      : thread_([this, &u, rel = std::move(rel)] {
          auto res = u.download_and_install(rel, [this](const Progress& p) {
            if (p.kind != Progress::Kind::Started) return;
            std::unique_lock lk(mu_);
            started_ = true;
            cv_.notify_all();
            cv_.wait(lk, [this] { return released_; });
          });
          std::lock_guard lk(mu_);
          result_ = std::move(res);
          started_ = true;
          cv_.notify_all();
        }) {}
  ~HeldDownload() { finish(); }

  bool wait_started() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return started_; });
  }
  tl::expected<void, std::string> finish() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, released_ = false;
  tl::expected<void, std::string> result_ = tl::unexpected(std::string("not finished"));
  std::thread thread_;  // last: it uses the members above
};

// install_package of a package that comes through a pipe: it waits, its staging folder made, until
// the package is written.
class HeldUnpack {
 public:
  HeldUnpack(const InstallPaths& paths, const fs::path& pipe, const std::string& version, std::string sig)
      : pipe_(pipe) {
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([this, paths, version, sig = std::move(sig)] {
      result_ = install_package(paths, pipe_, version, sig);
      done_ = true;
    });
  }
  ~HeldUnpack() { finish({}); }

  // True once the install reads the pipe (its staging folder is made by then).
  bool wait_reading() {
    return test::eventually([&] {
             if (!writer_) writer_ = platform::open_fd(pipe_, O_WRONLY | O_NONBLOCK);
             return writer_ || done_;
           }) &&
           writer_;
  }
  // Writes `package` (nothing: the end at once) into the pipe.
  tl::expected<void, std::string> finish(const std::string& package) {
    if (!thread_.joinable()) return result_;
    if (wait_reading()) {
      ::fcntl(writer_.get(), F_SETFL, 0);
      for (size_t at = 0; at < package.size();) {
        const ssize_t n = ::write(writer_.get(), package.data() + at, package.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      writer_.reset();
    }
    thread_.join();
    return result_;
  }

 private:
  fs::path pipe_;
  platform::UniqueFd writer_;
  std::atomic<bool> done_{false};
  tl::expected<void, std::string> result_;
  std::thread thread_;
};

// The entries of `dir` whose names start with `prefix`.
size_t count_prefixed(const fs::path& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// Another copy's work, on a thread of its own, while the gate holds this one at a step: it ends, or
// comes to wait for the install folder's lock that the held copy has.
class Alongside {
 public:
  Alongside(const InstallPaths& paths, std::function<void()> work)
      : root_(paths.root), thread_([this, work = std::move(work)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          work();
          done_ = true;
        }) {}
  ~Alongside() { thread_.join(); }

  bool ended_or_waits() {
    return test::eventually([&] { return done_ || (tid_ != 0 && testing::waits_in_flock_on(tid_, root_)); },
                            std::chrono::seconds(60));
  }

 private:
  fs::path root_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it uses the members above
};

std::string answer(const std::string& version, const std::string& url, const std::string& sig_file,
                   const char* notes = "Fehlerbehebungen") {
  nlohmann::json j = {{"version", version},
                      {"pub_date", "2026-12-14T08:00:00Z"},
                      {"url", url},
                      {"signature", testing::base64(sig_file)}};
  if (notes) j["notes"] = notes;
  return j.dump();
}

TEST(UpdaterServer, CheckAsksForThisProgramAndReadsTheAnswer) {
  Rig r;
  auto u = r.updater();
  auto none = u->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(r.server.check_targets().size(), 1u);
  EXPECT_EQ(r.server.check_targets()[0],
            std::string("/api/update/check?platform=linux&arch=") + kArch + "&current=0.1.123");

  const std::string pkg = testing::program_package("0.2.0");
  r.server.answer_check(200, answer("0.2.0", r.server.package_url("q.tar"), testing::sign_file(r.key, pkg, "0.2.0")));
  auto found = u->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->current_version, "0.1.123");
  EXPECT_EQ((*found)->body, "Fehlerbehebungen");
  EXPECT_EQ((*found)->raw_json["pub_date"], "2026-12-14T08:00:00Z");

  // An older signed package offered as a newer release is not offered at all.
  r.server.answer_check(200, answer("0.2.1", r.server.package_url("q.tar"), testing::sign_file(r.key, pkg, "0.2.0")));
  auto replay = u->check();
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().find("für die Version \"0.2.0\" signiert"), std::string::npos) << replay.error();

  r.server.answer_check(200, R"({"version":"0.2.0"})");
  auto bad = u->check();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Antwort des Update-Servers ist ungültig"), std::string::npos) << bad.error();
  r.expect_untouched("check");
}

TEST(UpdaterServer, SignedPackageIsDownloadedWithProgressAndInstalled) {
  Rig r;
  auto u = r.updater(60, r.paths.root / "current/quorvel");
  const std::string pkg = testing::program_package("0.2.0");
  r.server.put_package("q.tar", pkg, UpdateServer::Delivery::Whole, 8 * 1024);
  r.server.answer_check(200, answer("0.2.0", r.server.package_url("q.tar"), testing::sign_file(r.key, pkg, "0.2.0")));
  auto release = u->check();
  ASSERT_TRUE(release && *release);

  std::vector<Progress> events;
  auto done = u->download_and_install(**release, [&](const Progress& p) { events.push_back(p); });
  ASSERT_TRUE(done) << done.error();

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Progress::Kind::Started);
  EXPECT_EQ(events.front().content_length, pkg.size());
  EXPECT_EQ(events.back().kind, Progress::Kind::Finished);
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, Progress::Kind::Progress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, pkg.size());

  EXPECT_EQ(r.running(), "versions/0.2.0");
  EXPECT_EQ(test::read_file(current_program(r.paths)), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(fs::status(current_program(r.paths)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::file_size(r.paths.root / "current/share/notes.txt"), 40'000u);
  // The version that still runs stays until the next update; no work folders are left.
  EXPECT_EQ(test::read_file(r.paths.root / "versions/0.1.123/quorvel"), "#!/bin/sh\necho 0.1.123\n");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(r.paths.root)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);

  // Asked again before the restart: already in place, nothing is fetched again.
  events.clear();
  ASSERT_TRUE(u->download_and_install(**release, [&](const Progress& p) { events.push_back(p); }));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(r.running(), "versions/0.2.0");
}

// An install asked for while the clean-up at start is still at work waits for it and then installs;
// one asked for while another install runs is refused.
TEST(UpdaterServer, AnInstallWaitsForTheCleanUpButNotForAnotherInstall) {
  Rig r;
  auto u = r.updater();
  const fs::path leftover = r.paths.root / ".incoming-Ab12Cd";
  constexpr size_t kFiles = 10'000;
  testing::write_many_files(leftover, kFiles);
  std::thread tidy([&] { u->remove_leftovers_at_start(); });
  const bool begun = test::eventually([&] { return testing::removal_begun(leftover, kFiles); });
  auto res = u->download_and_install(r.offer("a.tar", testing::program_package("0.2.0"), "0.2.0", "0.2.0"), {});
  tidy.join();
  ASSERT_TRUE(begun);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(r.running(), "versions/0.2.0");
  EXPECT_FALSE(fs::exists(leftover));

  const Release next = r.offer("b.tar", testing::program_package("0.3.0"), "0.3.0", "0.3.0");
  HeldDownload first(*u, next);
  ASSERT_TRUE(first.wait_started());
  auto second = u->download_and_install(next, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Ein Update wird bereits installiert.");
  auto done = first.finish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(r.running(), "versions/0.3.0");
}

// An update while another copy, stopped, holds the install folder (SIGSTOP, a debugger, a removal
// stuck in I/O) ends at the lock's bound, on the install folder's clock, with a German text that
// names the holder; nothing is downloaded and the running version stays.
TEST(UpdaterServer, AnUpdateWhileAStoppedCopyHoldsTheInstallFolderEndsAtTheBoundInGerman) {
  Rig r;
  test::ManualClock clock;
  r.paths.lock.clock = &clock;
  test::StoppedHolder holder(r.paths.root);
  ASSERT_TRUE(holder.holding());
  auto u = r.updater();
  const Release rel = r.offer("a.tar", testing::program_package("0.2.0"), "0.2.0", "0.2.0");
  std::atomic<int> events{0};
  auto update =
      std::async(std::launch::async, [&] { return u->download_and_install(rel, [&](const Progress&) { ++events; }); });
  const bool waits = clock.wait_for_waiters(1);
  if (waits) clock.advance(kInstallLockWait);
  const bool ended = update.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) holder.end();
  const auto res = update.get();
  EXPECT_TRUE(waits);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Das Update wurde nicht installiert: Der Installationsordner " + r.paths.root.string() +
                             " ist seit 30 Sekunden von einem anderen Quorvel (Prozess " +
                             std::to_string(holder.pid()) + ", " + holder.program() +
                             ") belegt. Bitte später erneut versuchen.");
  EXPECT_EQ(events.load(), 0);
  holder.end();
  r.expect_untouched("a stopped holder");
}

// The clean-up at start never waits for the install folder: while another copy, stopped, holds it,
// the clean-up returns at once, and it removes the leftovers once it tries again with the folder free.
TEST(UpdaterServer, TheCleanUpAtStartLeavesAHeldFolderForLater) {
  Rig r;
  test::ManualClock clock;
  r.paths.lock.clock = &clock;
  const fs::path leftover = r.paths.root / ".incoming-Ab12Cd";
  test::write_file(leftover / "package.tar", "half a download");
  test::StoppedHolder holder(r.paths.root);
  ASSERT_TRUE(holder.holding());
  auto u = r.updater(60, r.paths.root / "current/quorvel");
  auto tidy = std::async(std::launch::async, [&] { u->remove_leftovers_at_start(); });
  const bool returned = tidy.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) holder.end();
  tidy.get();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(fs::exists(leftover));
  holder.end();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(leftover); }));
  EXPECT_EQ(testing::install_entries(r.paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.123"}));
}

// On a home that refuses locks on folders (NFS emulates flock with byte-range locks, which need a
// descriptor open for writing), the clean-up at start and an update work, under lock files.
TEST(UpdaterServer, UpdatesOnAHomeThatRefusesLocksOnFolders) {
  Rig r;
  const fs::path leftover = r.paths.root / ".incoming-Ab12Cd";
  test::write_file(leftover / "package.tar", "half a download");
  auto u = r.updater(60, r.paths.root / "current/quorvel");
  const Release rel = r.offer("a.tar", testing::program_package("0.2.0"), "0.2.0", "0.2.0");
  bool left = true;
  tl::expected<void, std::string> res;
  const std::string gate = testing::run_answering(
      {__NR_flock},
      [&] {
        u->remove_leftovers_at_start();
        left = fs::exists(leftover);
        res = u->download_and_install(rel, {});
      },
      testing::refuse_flock_as_nfs_does);
  if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
  ASSERT_EQ(gate, "");
  EXPECT_FALSE(left);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(r.running(), "versions/0.2.0");
  EXPECT_EQ(test::read_file(current_program(r.paths)), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(testing::install_entries(r.paths.root),
            (std::vector<std::string>{".lock", "current", "versions", "versions/0.1.123", "versions/0.2.0"}));
}

// An install removes older versions but not the one still running: the folder the program was
// started from and that of its own version (0.1.123 here) stay however often it installs before
// its restart; an old folder of neither goes.
TEST(UpdaterServer, InstallsKeepTheRunningVersion) {
  struct Case {
    std::string what;
    std::optional<std::string> started_from;  // relative to the root; none on a test install root
    std::vector<std::string> installs;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"started from a version folder that current does not name",
       "versions/0.1.100/quorvel",
       {"0.2.0"},
       {"0.1.100", "0.1.123", "0.2.0"}},
      {"two installs in one process on a test install root",
       std::nullopt,
       {"0.2.0", "0.3.0"},
       {"0.1.123", "0.2.0", "0.3.0"}},
      {"two installs by the program started through current",
       "current/quorvel",
       {"0.2.0", "0.3.0"},
       {"0.1.123", "0.2.0", "0.3.0"}},
  };
  for (const auto& c : cases) {
    Rig r;
    test::write_file(r.paths.root / "versions/0.1.100/quorvel", "#!/bin/sh\necho 0.1.100\n");
    fs::permissions(r.paths.root / "versions/0.1.100/quorvel", fs::perms::owner_all);
    auto u = r.updater(60, c.started_from ? std::optional(r.paths.root / *c.started_from) : std::nullopt);
    for (const auto& v : c.installs) {
      auto res = u->download_and_install(r.offer(v + ".tar", testing::program_package(v), v, v), {});
      ASSERT_TRUE(res) << c.what << ", " << v << ": " << res.error();
    }
    EXPECT_EQ(r.running(), "versions/" + c.installs.back()) << c.what;
    std::vector<std::string> expected{"current", "versions"};
    for (const auto& k : c.kept) expected.push_back("versions/" + k);
    EXPECT_EQ(testing::install_entries(r.paths.root), expected) << c.what;
  }
}

// What an install stopped by a crash leaves (a download, a staging folder, a version folder that
// was never switched to, a new link not yet renamed) neither runs nor disturbs the next install.
TEST(UpdaterServer, InterruptedInstallIsCleanedUpByTheNext) {
  Rig r;
  test::write_file(r.paths.root / ".incoming-Ab12Cd/package.tar", "half a download");
  test::write_file(r.paths.root / "versions/.staging-0.2.0-Xy34Zw/quorvel", "half unpacked");
  test::write_file(r.paths.root / "versions/0.2.0/stale", "from the stopped install");
  fs::create_directory_symlink("versions/0.2.0", r.paths.root / ".current-0.2.0");
  EXPECT_EQ(r.running(), "versions/0.1.123");

  const std::string pkg = testing::program_package("0.2.0");
  Release rel = r.offer("q.tar", pkg, "0.2.0", "0.2.0");
  auto done = r.updater()->download_and_install(rel, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(r.running(), "versions/0.2.0");
  EXPECT_FALSE(fs::exists(r.paths.root / "versions/0.2.0/stale"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(r.paths.root)) names.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(r.paths.root / "versions")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.1.123", "0.2.0", "current", "versions"}));
}

// Copies of the program on other data folders share the install folder: the clean-up of one, at
// its start or before its own install, leaves the folders that the other's installs work in (a
// download, a staging folder) alone, and those installs end well.
TEST(UpdaterServer, CleanUpLeavesWhatAnotherCopysInstallWorksIn) {
  struct Case {
    std::string what;
    std::function<void(Rig&, Updater&)> clean_up;
  };
  const std::vector<Case> cases{
      {"its clean-up at start", [](Rig&, Updater& other) { other.remove_leftovers_at_start(); }},
      {"its install",
       [](Rig& r, Updater& other) {
         auto res =
             other.download_and_install(r.offer("b.tar", testing::program_package("0.2.0"), "0.2.0", "0.2.0"), {});
         EXPECT_TRUE(res) << res.error();
       }},
  };
  for (const auto& c : cases) {
    Rig r;
    const fs::path versions = r.paths.root / "versions";
    auto u = r.updater();
    HeldDownload download(*u, r.offer("a.tar", testing::program_package("0.2.0"), "0.2.0", "0.2.0"));
    ASSERT_TRUE(download.wait_started()) << c.what;
    const std::string pkg = testing::program_package("0.2.0");
    HeldUnpack unpack(r.paths, r.tmp / "pipe", "0.2.0", testing::sign_file(r.key, pkg, "0.2.0"));
    ASSERT_TRUE(unpack.wait_reading()) << c.what;

    c.clean_up(r, *r.updater());
    EXPECT_EQ(count_prefixed(r.paths.root, ".incoming-"), 1u) << c.what;
    EXPECT_EQ(count_prefixed(versions, ".staging-"), 1u) << c.what;

    auto unpacked = unpack.finish(pkg);
    EXPECT_TRUE(unpacked) << c.what << ": " << unpacked.error();
    auto downloaded = download.finish();
    EXPECT_TRUE(downloaded) << c.what << ": " << downloaded.error();
    EXPECT_EQ(r.running(), "versions/0.2.0") << c.what;
    EXPECT_EQ(testing::install_entries(r.paths.root),
              (std::vector<std::string>{"current", "versions", "versions/0.1.123", "versions/0.2.0"}))
        << c.what;
  }
}

// Another copy's install moves its new version folder into place and switches `current` to it only
// under the install folder's lock: a clean-up that read `current` before keeps the folder, because
// the switch waits for the clean-up. Here the clean-up waits at its first read of the record of the
// version before (a pipe) while the other copy comes to move its folder and switch.
TEST(UpdaterServer, CleanUpKeepsAVersionMadeCurrentWhileItRuns) {
  Rig r;
  const fs::path versions = r.paths.root / "versions";
  const fs::path record = versions / "0.1.123/.previous";
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  // The other install's folder, filled and still locked.
  const fs::path staged = versions / ".staging-9.0.0-Ab12Cd";
  test::write_file(staged / "quorvel", "#!/bin/sh\necho 9.0.0\n");
  test::write_file(staged / ".previous", "0.1.123");
  platform::UniqueFd lock = platform::open_fd(staged, O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  auto u = r.updater(60, r.paths.root / "current/quorvel");
  std::thread tidy([&] { u->remove_leftovers_at_start(); });
  platform::UniqueFd writer;
  const bool reading = test::eventually([&] {
    writer = platform::open_fd(record, O_WRONLY | O_NONBLOCK);
    return static_cast<bool>(writer);
  });
  std::optional<Alongside> install;
  install.emplace(r.paths, [&] {
    const auto held = lock_install_folder(r.paths);
    ASSERT_TRUE(held);
    fs::rename(staged, versions / "9.0.0");
    fs::create_directory_symlink("versions/9.0.0", r.paths.root / "next");
    fs::rename(r.paths.root / "next", r.paths.root / "current");
  });
  EXPECT_TRUE(install->ended_or_waits());
  // Nothing written: the record ends at once. A clean-up that never came to it finds a plain file.
  if (!reading) test::write_file(r.tmp / "record", "");
  if (!reading) fs::rename(r.tmp / "record", record);
  writer.reset();
  tidy.join();
  install.reset();
  lock.reset();
  ASSERT_TRUE(reading);
  EXPECT_EQ(r.running(), "versions/9.0.0");
  EXPECT_TRUE(fs::exists(current_program(r.paths)));
  EXPECT_EQ(testing::install_entries(r.paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.123", "versions/9.0.0"}));
}

// An install of a version whose stale folder another copy's clean-up removes at that moment waits
// until the folder is gone, and puts its own in place only then: the clean-up takes only the stale
// folder. Here the clean-up waits at the rename that takes the folder's name while the install runs.
TEST(UpdaterServer, AnInstallWaitsForTheCleanUpThatRemovesTheFolderItReplaces) {
  Rig r;
  const fs::path stale = r.paths.root / "versions/0.2.0";
  test::write_file(stale / "quorvel", "never switched to");
  test::write_file(stale / ".previous", "0.1.123");
  const std::string pkg = testing::program_package("0.2.0");
  test::write_file(r.tmp / "0.2.0.tar", pkg);
  const std::string sig = testing::sign_file(r.key, pkg, "0.2.0");
  auto other = r.updater(60, r.paths.root / "current/quorvel");

  std::optional<Alongside> install;
  tl::expected<void, std::string> res;
  // The install either ends or waits for the install folder's lock, which the clean-up holds.
  const std::string gate = testing::run_stopping_at(
      testing::rename_and_flock_calls(), [&] { other->remove_leftovers_at_start(); },
      [&](const testing::StoppedCall& call) {
        if (install || !call.renamed_from() || call.renamed_from() != stale.string()) return;
        install.emplace(r.paths, [&] { res = install_package(r.paths, r.tmp / "0.2.0.tar", "0.2.0", sig); });
        EXPECT_TRUE(install->ended_or_waits());
      });
  if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
  ASSERT_EQ(gate, "");
  ASSERT_TRUE(install);
  install.reset();
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(r.running(), "versions/0.2.0");
  EXPECT_EQ(test::read_file(current_program(r.paths)), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(testing::install_entries(r.paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.123", "versions/0.2.0"}));
}

// Another copy's clean-up, run at any one of an update's locks and renames (each in turn, with the
// update held on entry to that call; where the update holds the install folder's lock, the clean-up
// waits for it), takes nothing the update still needs: the update ends well and its version is the
// one that starts.
TEST(UpdaterServer, AnotherCopysCleanUpAtAnyStepOfAnUpdateTakesNothingItNeeds) {
  const std::string pkg = testing::program_package("0.2.0");
  for (size_t at = 1;; ++at) {
    Rig r;
    auto u = r.updater();
    auto other = r.updater(60, r.paths.root / "current/quorvel");
    const Release rel = r.offer("q.tar", pkg, "0.2.0", "0.2.0");
    size_t stops = 0;
    tl::expected<void, std::string> res;
    std::optional<Alongside> tidy;
    const std::string gate = testing::run_stopping_at(
        testing::rename_and_flock_calls(), [&] { res = u->download_and_install(rel, {}); },
        [&](const testing::StoppedCall&) {
          if (++stops != at) return;
          tidy.emplace(r.paths, [&] { other->remove_leftovers_at_start(); });
          EXPECT_TRUE(tidy->ended_or_waits()) << at;
        });
    tidy.reset();
    if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
    ASSERT_EQ(gate, "");
    ASSERT_TRUE(res) << "a clean-up at step " << at << ": " << res.error();
    EXPECT_EQ(r.running(), "versions/0.2.0") << at;
    EXPECT_EQ(test::read_file(current_program(r.paths)), "#!/bin/sh\necho 0.2.0\n") << at;
    EXPECT_EQ(testing::install_entries(r.paths.root),
              (std::vector<std::string>{"current", "versions", "versions/0.1.123", "versions/0.2.0"}))
        << at;
    if (stops < at) break;
  }
}

// Two copies on one install folder (two copies of the program, or one and scripts/run), one held by
// the gate at a step while the other runs: the other ends, or waits for the install folder's lock
// and goes on once the held one lets go. Either way `current` starts at the end, and its record
// names the version that was current before it, whose folder is still there to go back to.
TEST(UpdaterServer, TwoCopiesEachHeldAtAStepOfTheOtherLeaveAVersionThatStartsAndTheOneBefore) {
  using Outcome = tl::expected<void, std::string>;
  using Copy = std::function<Outcome(Rig&)>;
  using Step = std::function<bool(Rig&, const testing::StoppedCall&)>;
  std::map<std::string, std::string> signed_as;  // package version: its signature file
  auto update = [&](const std::string& v) -> Copy {
    return [&, v](Rig& r) { return install_package(r.paths, r.tmp / (v + ".tar"), v, signed_as.at(v)); };
  };
  // scripts/run's install of a build of `v` (a program that prints it).
  auto build = [](const std::string& v) -> Copy {
    return [v](Rig& r) -> Outcome {
      auto res = install_build(r.paths, r.tmp / ("build-" + v) / "quorvel", v);
      if (!res) return tl::unexpected(res.error());
      return {};
    };
  };
  auto clean_up_at_start = [](Rig& r) -> Outcome {
    r.updater(60, r.paths.root / "current/quorvel")->remove_leftovers_at_start();
    return {};
  };
  auto renaming = [](const std::string& under_root) -> Step {
    return [under_root](Rig& r, const testing::StoppedCall& call) {
      return call.renamed_from() && call.renamed_from() == (r.paths.root / under_root).string();
    };
  };
  // A staging folder's move to a version's name where nothing stands yet.
  const Step moving_to_a_free_name = [](Rig& r, const testing::StoppedCall& call) {
    const std::string staging = (r.paths.root / "versions/.staging-").string();
    const bool exchange = call.nr == __NR_renameat2 && (call.args[4] & RENAME_EXCHANGE) != 0;
    return call.renamed_from() && std::string(call.renamed_from()).rfind(staging, 0) == 0 && !exchange;
  };
  // The first read of a package or a build: an unpack or a copy is under way.
  auto reading = [](const std::string& under_tmp) -> Step {
    return [under_tmp](Rig& r, const testing::StoppedCall& call) {
      std::error_code ec;
      return call.nr == __NR_read && fs::read_symlink("/proc/self/fd/" + std::to_string(call.args[0]), ec) ==
                                         fs::weakly_canonical(r.tmp / under_tmp);
    };
  };
  struct Row {
    std::string what;
    std::function<void(Rig&)> before;  // besides the running 0.1.123
    Copy held;                         // the copy the gate holds
    Step at;                           // its step: the first call that matches
    Copy other;                        // the copy that runs meanwhile
    std::string starts;                // the version `current` names at the end
    std::string before_it;             // the version its record names
    std::vector<std::string> versions;
  };
  const std::vector<Row> rows{
      {"a start that switches to a verified release while another copy's clean-up removes it",
       [](Rig& r) {
         const fs::path folder = r.paths.root / "versions/0.2.0";
         test::write_file(folder / "quorvel", "#!/bin/sh\necho 0.2.0\n");
         fs::permissions(folder / "quorvel", fs::perms::owner_all);
         test::write_file(folder / ".release.minisig", "the signature it was verified with");
         test::write_file(folder / ".previous", "0.1.123");
       },
       clean_up_at_start,
       renaming("versions/0.2.0"),
       build("0.2.0"),
       "0.2.0",
       "0.1.123",
       {"0.1.123", "0.2.0"}},
      {"two first updates to one version",
       [](Rig&) {},
       update("0.2.0"),
       moving_to_a_free_name,
       update("0.2.0"),
       "0.2.0",
       "0.1.123",
       {"0.1.123", "0.2.0"}},
      {"two first starts of one build",
       [](Rig&) {},
       build("0.2.0"),
       moving_to_a_free_name,
       build("0.2.0"),
       "0.2.0",
       "0.1.123",
       {"0.1.123", "0.2.0"}},
      {"an update whose unpack another copy's update overtakes",
       [](Rig&) {},
       update("0.2.0"),
       reading("0.2.0.tar"),
       update("0.3.0"),
       "0.2.0",
       "0.3.0",
       {"0.2.0", "0.3.0"}},
      {"a start whose copy of the build another copy's update overtakes",
       [](Rig&) {},
       build("0.4.0"),
       reading("build-0.4.0/quorvel"),
       update("0.3.0"),
       "0.4.0",
       "0.3.0",
       {"0.1.123", "0.3.0", "0.4.0"}},
  };

  for (const auto& row : rows) {
    Rig r;
    for (const std::string v : {"0.2.0", "0.3.0"}) {
      const std::string pkg = testing::program_package(v);
      test::write_file(r.tmp / (v + ".tar"), pkg);
      signed_as[v] = testing::sign_file(r.key, pkg, v);
    }
    for (const std::string v : {"0.2.0", "0.4.0"}) {
      const fs::path program = r.tmp / ("build-" + v) / "quorvel";
      test::write_file(program, "#!/bin/sh\necho " + v + "\n");
      fs::permissions(program, fs::perms::owner_all);
    }
    row.before(r);

    std::vector<long> calls = testing::rename_and_flock_calls();
    calls.push_back(__NR_read);
    Outcome held, other = tl::unexpected(std::string("never ran"));
    std::optional<Alongside> alongside;
    const std::string gate = testing::run_stopping_at(
        calls, [&] { held = row.held(r); },
        [&](const testing::StoppedCall& call) {
          if (alongside || !row.at(r, call)) return;
          alongside.emplace(r.paths, [&] { other = row.other(r); });
          EXPECT_TRUE(alongside->ended_or_waits()) << row.what;
        });
    alongside.reset();
    if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
    ASSERT_EQ(gate, "") << row.what;
    EXPECT_TRUE(held) << row.what << ": " << held.error();
    EXPECT_TRUE(other) << row.what << ": " << other.error();

    EXPECT_EQ(r.running(), "versions/" + row.starts) << row.what;
    EXPECT_EQ(testing::output_of(current_program(r.paths)), row.starts + "\n") << row.what;
    EXPECT_EQ(test::read_file(r.paths.root / "current/.previous"), row.before_it) << row.what;
    EXPECT_EQ(testing::output_of(r.paths.root / "versions" / row.before_it / "quorvel"), row.before_it + "\n")
        << row.what;
    std::vector<std::string> entries{"current", "versions"};
    for (const auto& v : row.versions) entries.push_back("versions/" + v);
    EXPECT_EQ(testing::install_entries(r.paths.root), entries) << row.what;
  }
}

// Where a stopped call cannot go on (seccomp notifications without the answer that lets it, as
// before Linux 5.5), the gate says so at once and runs nothing.
TEST(SyscallGate, SaysWhereAStoppedCallCannotGoOn) {
  bool ran = false;
  const std::string gate = testing::run_stopping_at(
      testing::rename_and_flock_calls(), [&] { ran = true; }, [](const testing::StoppedCall&) {}, 1u << 31);
  EXPECT_FALSE(ran);
  EXPECT_EQ(gate.rfind(testing::kCannotStopCalls, 0), 0u) << gate;
}

// The signature binds the package to the version the answer offers: an older signed package
// offered as a newer release is refused before it is fetched, and a folder of that version that was
// never verified so (as an earlier build installed it) does not count as installed.
TEST(UpdaterServer, OnlyThePackageSignedAsTheOfferedVersionIsInstalled) {
  Rig r;
  auto u = r.updater();
  std::vector<Progress> events;
  auto record = [&](const Progress& p) { events.push_back(p); };
  const std::string old_pkg = testing::program_package("0.2.0");
  Release replay = r.offer("old.tar", old_pkg, "0.2.1", "0.2.0");
  auto res = u->download_and_install(replay, record);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("für die Version \"0.2.0\" signiert"), std::string::npos) << res.error();
  EXPECT_TRUE(events.empty());
  r.expect_untouched("older package offered as 0.2.1");

  test::write_file(r.paths.root / "versions/0.2.1/quorvel", "#!/bin/sh\necho 0.2.0\n");
  fs::permissions(r.paths.root / "versions/0.2.1/quorvel", fs::perms::owner_all);
  fs::remove(r.paths.root / "current");
  fs::create_directory_symlink("versions/0.2.1", r.paths.root / "current");

  const std::string pkg = testing::program_package("0.2.1");
  Release genuine = r.offer("q.tar", pkg, "0.2.1", "0.2.1");
  res = u->download_and_install(genuine, record);
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(r.running(), "versions/0.2.1");
  EXPECT_EQ(test::read_file(current_program(r.paths)), "#!/bin/sh\necho 0.2.1\n");
  EXPECT_EQ(test::read_file(r.paths.root / "versions/0.1.123/quorvel"), "#!/bin/sh\necho 0.1.123\n");

  // Verified now: asked again before the restart, nothing is fetched.
  events.clear();
  ASSERT_TRUE(u->download_and_install(genuine, record));
  EXPECT_TRUE(events.empty());
}

// At start, a version folder installed from the current one that never became current goes with
// the other leftovers; a folder whose part is not known stays, and a copy started from elsewhere
// leaves the install folder alone.
TEST(UpdaterServer, StartRemovesOnlyWhatIsKnownToBeLeftOver) {
  Rig r;
  const std::string pkg = testing::program_package("0.2.0");
  test::write_file(r.tmp / "0.2.0.tar", pkg);
  ASSERT_TRUE(install_package(r.paths, r.tmp / "0.2.0.tar", "0.2.0", testing::sign_file(r.key, pkg, "0.2.0")));
  // Stopped before the switch.
  fs::remove(r.paths.root / "current");
  fs::create_directory_symlink("versions/0.1.123", r.paths.root / "current");
  test::write_file(r.paths.root / "versions/0.1.100/quorvel", "from an earlier build");
  test::write_file(r.paths.root / ".incoming-Ab12Cd/package.tar", "half a download");
  const std::vector<std::string> left = testing::install_entries(r.paths.root);

  r.updater(60, "/usr/bin/quorvel")->remove_leftovers_at_start();
  EXPECT_EQ(testing::install_entries(r.paths.root), left);

  r.updater(60, r.paths.root / "current/quorvel")->remove_leftovers_at_start();
  EXPECT_EQ(testing::install_entries(r.paths.root),
            (std::vector<std::string>{"current", "versions", "versions/0.1.100", "versions/0.1.123"}));
}

// The record of the version before counts only where it names a version folder; any other record
// is as good as none, and then only a folder installed from the current one that never became
// current (0.3.0) goes.
TEST(UpdaterServer, StartTrustsOnlyARecordThatNamesTheVersionBefore) {
  struct Case {
    std::string what;
    std::optional<std::string> previous;  // current's record, "{versions}" replaced; none: a folder
    std::vector<std::string> kept;
  };
  const std::vector<std::string> unknown{"current", "versions", "versions/0.1.100", "versions/0.1.123",
                                         "versions/0.1.90"};
  const std::vector<Case> cases{
      {"the name of the version before", "0.1.100", {"current", "versions", "versions/0.1.100", "versions/0.1.123"}},
      {"a path out of the versions folder", "../x", unknown},
      {"an absolute path", "{versions}/0.1.100", unknown},
      {"a name with a line break after it", "0.1.100\n", unknown},
      {"a folder", std::nullopt, unknown},
      {"the name of a version folder that is gone", "0.1.99", unknown},
  };
  for (const auto& c : cases) {
    Rig r;
    const fs::path versions = r.paths.root / "versions";
    test::write_file(versions / "0.1.100/quorvel", "from an earlier build");
    test::write_file(versions / "0.1.90/quorvel", "from an earlier build");
    test::write_file(versions / "0.3.0/quorvel", "never switched to");
    test::write_file(versions / "0.3.0/.previous", "0.1.123");
    if (c.previous) {
      std::string text = *c.previous;
      if (text.rfind("{versions}", 0) == 0) text.replace(0, 10, versions.string());
      test::write_file(versions / "0.1.123/.previous", text);
    } else {
      fs::create_directories(versions / "0.1.123/.previous");
    }
    r.updater(60, r.paths.root / "current/quorvel")->remove_leftovers_at_start();
    EXPECT_EQ(testing::install_entries(r.paths.root), c.kept) << c.what;
  }
}

TEST(UpdaterServer, DamagedOrForeignUpdatesAreRefusedAndNothingIsInstalled) {
  const std::string pkg = testing::program_package("0.2.0");
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  // Replaces line `n` (0-based) of a signature file.
  auto with_line = [](const std::string& file, size_t n, const std::function<std::string(std::string)>& edit) {
    std::vector<std::string> lines;
    std::stringstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines.at(n) = edit(lines.at(n));
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  auto flip_decoded = [&](size_t at) {
    return [=](std::string line) { return testing::base64(flip(testing::unbase64(line), at)); };
  };

  struct Case {
    std::string what;
    std::string served;    // the package bytes the server sends
    std::string sig_file;  // built from the rig's key
    std::string says;
  };
  auto cases = [&](const Rig& r) {
    const std::string sig = testing::sign_file(r.key, pkg, "0.2.0");
    testing::SigningKey other = testing::make_signing_key();
    testing::SigningKey same_key_other_id = r.key;
    same_key_other_id.key_id[0] ^= 0xff;
    return std::vector<Case>{
        {"package truncated", pkg.substr(0, pkg.size() - 512), sig, "passt nicht zum Paket"},
        {"flipped byte in the package", flip(pkg, pkg.size() / 2), sig, "passt nicht zum Paket"},
        {"signature truncated", pkg, sig.substr(0, sig.size() / 2), "unvollständig oder beschädigt"},
        {"flipped byte in the signature", pkg, with_line(sig, 1, flip_decoded(30)), "passt nicht zum Paket"},
        {"flipped byte in the trusted comment", pkg, with_line(sig, 2, [&](std::string l) { return flip(l, 20); }),
         "Kommentar"},
        {"flipped byte in the global signature", pkg, with_line(sig, 3, flip_decoded(5)), "Kommentar"},
        {"signed by another key", pkg, testing::sign_file(other, pkg, "0.2.0"), "fremden Schlüssel"},
        {"key id does not match", pkg, testing::sign_file(same_key_other_id, pkg, "0.2.0"), "fremden Schlüssel"},
        {"legacy signature", pkg, testing::sign_file(r.key, pkg, "0.2.0", {.legacy = true}), "veraltetes Format"},
        {"signed as another version", pkg, testing::sign_file(r.key, pkg, "0.1.124"),
         "für die Version \"0.1.124\" signiert"},
        {"signed for another processor", pkg, testing::sign_file(r.key, pkg, "0.2.0", {.arch = "riscv64"}),
         "für linux/riscv64 signiert"},
        {"signed without naming the release", pkg,
         testing::sign_file(r.key, pkg, "0.2.0", {.trusted_comment = "timestamp:1800000000\tfile:quorvel.tar\thashed"}),
         "nicht eindeutig"},
        {"signed package escaping its folder",
         testing::make_tar({{.name = "quorvel", .data = "x", .mode = 0755}, {.name = "../../escaped", .data = "x"}}),
         "", "unzulässigen Eintrag"},
        {"signed package without the program", testing::make_tar({{.name = "readme", .data = "x"}}), "",
         "kein ausführbares Programm"},
    };
  };

  Rig r;
  auto u = r.updater();
  for (auto c : cases(r)) {
    if (c.sig_file.empty()) c.sig_file = testing::sign_file(r.key, c.served, "0.2.0");
    r.server.put_package("q.tar", c.served);
    Release rel;
    rel.current_version = "0.1.123";
    rel.version = "0.2.0";
    rel.url = r.server.package_url("q.tar");
    rel.signature = testing::base64(c.sig_file);
    auto res = u->download_and_install(rel, [](const Progress&) {});
    ASSERT_FALSE(res) << c.what;
    EXPECT_NE(res.error().find(c.says), std::string::npos) << c.what << ": " << res.error();
    r.expect_untouched(c.what);
    EXPECT_FALSE(fs::exists(r.tmp / "escaped")) << c.what;
  }

  // Not served at all, or older than what runs.
  Release missing{.current_version = "0.1.123",
                  .version = "0.2.0",
                  .url = r.server.package_url("none.tar"),
                  .signature = testing::base64(testing::sign_file(r.key, pkg, "0.2.0"))};
  auto res = u->download_and_install(missing, {});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("Status 404"), std::string::npos) << res.error();
  Release older = missing;
  older.version = "0.1.100";
  EXPECT_FALSE(u->download_and_install(older, {}));
  r.expect_untouched("404 and older");

  // A copy started from outside the install folder would restart into itself.
  r.server.put_package("q.tar", pkg);
  Release good = missing;
  good.url = r.server.package_url("q.tar");
  res = r.updater(60, "/usr/bin/quorvel")->download_and_install(good, {});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("Installationsordner"), std::string::npos) << res.error();
  r.expect_untouched("started from elsewhere");
}

TEST(UpdaterServer, DownloadThatStallsOrDropsFails) {
  Rig r;
  const std::string pkg = testing::program_package("0.2.0");
  const std::string sig = testing::base64(testing::sign_file(r.key, pkg, "0.2.0"));
  r.server.put_package("drop.tar", pkg, UpdateServer::Delivery::DropHalfway);
  r.server.put_package("stall.tar", pkg, UpdateServer::Delivery::StallHalfway);

  // The server never sends the rest, so the outcome does not hang on how short the wait is.
  auto u = r.updater(/*stall_timeout_s=*/1);
  for (const char* name : {"drop.tar", "stall.tar"}) {
    std::vector<Progress> events;
    Release rel{.current_version = "0.1.123", .version = "0.2.0", .url = r.server.package_url(name), .signature = sig};
    auto res = u->download_and_install(rel, [&](const Progress& p) { events.push_back(p); });
    ASSERT_FALSE(res) << name;
    EXPECT_NE(res.error().find("konnte nicht geladen werden"), std::string::npos) << name << ": " << res.error();
    ASSERT_FALSE(events.empty()) << name;
    EXPECT_EQ(events.front().kind, Progress::Kind::Started) << name;
    EXPECT_NE(events.back().kind, Progress::Kind::Finished) << name;
    r.expect_untouched(name);
  }
}

}  // namespace
}  // namespace quorvel::updater

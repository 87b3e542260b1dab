/*
 * Tests the JSON-lines formatter and the Logger against a temporary folder and a manual clock.
 * They cover exact line bytes and key order, escaping and replacement of invalid UTF-8, level
 * filtering, and per-thread order under concurrent emitters. They also cover rotation at the UTC
 * day boundary with fallback to the open file, appending on restart, drop counting on a full
 * queue, and the process-wide install through death tests. Each Logger test calls
 * flush_for_tests() before reading files, because lines reach the disk on the writer thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "logging_setup.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace quorvel::logging {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::microseconds;
using test::ManualClock;
using test::TempDir;

// 2026-05-27T00:00:00Z in microseconds since the epoch.
constexpr int64_t kMay27 = int64_t(20600) * 86'400 * 1'000'000;
// Microseconds in one day. Adding it to kMay27 moves the clock to the next midnight, so tests can
// land just before or exactly on a rotation.
constexpr int64_t kDay = int64_t(86'400) * 1'000'000;
timeutil::SysTime at(int64_t us) { return timeutil::SysTime(microseconds(us)); }

// getline strips the line feeds. A missing file yields an empty vector, so the count assertions
// catch it.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

std::string message_of(const std::string& line) { return ordered_json::parse(line)["fields"]["message"]; }

TEST(LogLine, HasKeysInOrderAndTypedFields) {
  // A non-zero fraction of 123456 microseconds checks that all six digits reach the timestamp.
  const auto t = timeutil::SysTime(microseconds(kMay27 + (9 * 3600 + 41 * 60 + 3) * 1'000'000LL + 123456));
  const std::string line = format_line(Level::Warn, t, "quorvel_desktop_lib::upload::worker", "upload.attempt_failed",
                                       {{"recording_id", "r-1"},
                                        {"attempt", 3},
                                        {"size", 42ull},
                                        {"final", false},
                                        {"error", AppError::io("disk full")},
                                        {"ratio", 0.5}});
  // The exact bytes pin the layout: timestamp, then level, then fields with message first and the
  // given fields in order, then target, then a trailing line feed. AppError appears as its display
  // text.
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-05-27T09:41:03.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
            "\"upload.attempt_failed\",\"recording_id\":\"r-1\",\"attempt\":3,\"size\":42,\"final\":false,"
            "\"error\":\"IO error: disk full\",\"ratio\":0.5},\"target\":\"quorvel_desktop_lib::upload::worker\"}\n");

  const auto j = ordered_json::parse(line);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(keys_of(j["fields"]),
            (std::vector<std::string>{"message", "recording_id", "attempt", "size", "final", "error", "ratio"}));
  EXPECT_TRUE(j["fields"]["attempt"].is_number_integer());
  EXPECT_TRUE(j["fields"]["final"].is_boolean());

  for (auto [level, name] : {std::pair{Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}})
    EXPECT_EQ(ordered_json::parse(format_line(level, t, "t", "m", {}))["level"], name);
  // Whole seconds still carry six fraction digits.
  EXPECT_EQ(
      ordered_json::parse(format_line(Level::Info, timeutil::SysTime(microseconds(kMay27)), "t", "m", {}))["timestamp"],
      "2026-05-27T00:00:00.000000Z");
}

TEST(LogLine, StaysValidJsonForAnyBytes) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
      {"tab\tnl\ncr\r\x01", "tab\tnl\ncr\r\x01"},
      {"/home/j\xFCrgen/a.wav", "/home/j" + r + "rgen/a.wav"},  // Latin-1 byte in a path
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
      {"cut \xE2\x82", "cut " + r},         // truncated sequence: one replacement
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82x", r + "x"},
  };
  for (const auto& [in, want] : cases) {
    // The same input is used as target, message and a field, so each string path through the
    // formatter is checked. The last check requires the only line feed to be the final byte, so
    // embedded control characters must come out escaped.
    const std::string line = format_line(Level::Info, timeutil::SysTime{}, in, in, {{"path", in}});
    ordered_json j;
    ASSERT_NO_THROW(j = ordered_json::parse(line)) << line;
    EXPECT_EQ(j["fields"]["message"], want);
    EXPECT_EQ(j["fields"]["path"], want);
    EXPECT_EQ(j["target"], want);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(Logger, WritesOnlyInfoAndAboveInEmissionOrder) {
  TempDir dir;
  ManualClock clock(at(kMay27 + 1000));
  auto lg = Logger::open(dir / "logs", clock);  // the folder is created when missing
  ASSERT_TRUE(lg) << lg.error().display();
  (*lg)->emit(Level::Debug, kTargetLib, "api.upload.start", {});
  (*lg)->emit(Level::Trace, kTargetLib, "trace", {});
  (*lg)->emit(Level::Info, kTargetLib, "one", {});
  (*lg)->emit(Level::Error, kTargetLib, "two", {});
  (*lg)->flush_for_tests();
  const auto lines = lines_of(dir / "logs" / "quorvel.log.2026-05-27");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "one");
  EXPECT_EQ(message_of(lines[1]), "two");
}

TEST(Logger, ManyThreadsKeepEachThreadsOrder) {
  TempDir dir;
  ManualClock clock(at(kMay27));
  auto lg = Logger::open(dir.path(), clock);
  ASSERT_TRUE(lg);
  // Four threads of 5000 lines each total 20000, well under the default capacity of 128000.
  // Nothing can be dropped, so the line count must be exact.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (*lg)->emit(Level::Info, "t", "e", {{"thread", t}, {"seq", i}});
    });
  for (auto& t : ts) t.join();
  (*lg)->flush_for_tests();
  const auto lines = lines_of(dir / "quorvel.log.2026-05-27");
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const auto f = ordered_json::parse(l)["fields"];
    // Threads may interleave in any way, but each thread's seq must appear as 0, 1, 2 and so on in
    // file order.
    ASSERT_EQ(f["seq"].get<int>(), next[f["thread"].get<int>()]++);
  }
}

TEST(Logger, RotatesAtUtcMidnightAndKeepsOldFileWhenNewOneFails) {
  TempDir dir;
  // Half a second before the next UTC midnight. The first line lands in that day's file, and the
  // next emit crosses the boundary.
  ManualClock clock(at(kMay27 + kDay - 500'000));  // 23:59:59.5 on the 27th
  auto lg = Logger::open(dir.path(), clock);
  ASSERT_TRUE(lg);
  (*lg)->emit(Level::Info, "t", "before", {});
  (*lg)->flush_for_tests();
  // The boundary itself already counts as the new day: the line goes to the second file with a
  // timestamp of exactly midnight.
  clock.advance_to(at(kMay27 + kDay));  // midnight exactly
  (*lg)->emit(Level::Info, "t", "after", {});
  (*lg)->flush_for_tests();

  const auto d27 = lines_of(dir / "quorvel.log.2026-05-27");
  const auto d28 = lines_of(dir / "quorvel.log.2026-05-28");
  ASSERT_EQ(d27.size(), 1u);
  ASSERT_EQ(d28.size(), 1u);
  EXPECT_EQ(message_of(d27[0]), "before");
  EXPECT_EQ(ordered_json::parse(d28[0])["timestamp"], "2026-05-28T00:00:00.000000Z");

  // The 29th's file cannot be created: lines go on into the 28th's.
  fs::create_directory(dir / "quorvel.log.2026-05-29");
  // A folder bearing the next file's name makes its creation fail. The writer must keep writing to
  // the file it has open rather than lose the line.
  clock.advance_to(at(kMay27 + 2 * kDay + 1));
  (*lg)->emit(Level::Info, "t", "kept", {});
  (*lg)->flush_for_tests();
  const auto d28b = lines_of(dir / "quorvel.log.2026-05-28");
  ASSERT_EQ(d28b.size(), 2u);
  EXPECT_EQ(message_of(d28b[1]), "kept");
}

TEST(Logger, RestartOnTheSameDayAppends) {
  TempDir dir;
  ManualClock clock(at(kMay27 + 5));
  for (const char* msg : {"first run", "second run"}) {
    auto lg = Logger::open(dir.path(), clock);
    ASSERT_TRUE(lg);
    (*lg)->emit(Level::Info, "t", msg, {});
    (*lg)->flush_for_tests();
    // The second pass reopens one microsecond before midnight of the same day. It must append to
    // the existing file, so the folder ends with exactly one entry holding both lines.
    clock.advance_to(at(kMay27 + kDay - 1));
  }
  const auto lines = lines_of(dir / "quorvel.log.2026-05-27");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "first run");
  EXPECT_EQ(message_of(lines[1]), "second run");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Logger, FullQueueDropsTheNewLines) {
  TempDir dir;
  ManualClock clock(at(kMay27));
  // While paused the writer takes nothing. With capacity 3, e0 to e2 fill the queue and e3 and e4
  // are dropped, so dropped() is 2 and only the first three lines are written.
  auto lg = Logger::open(dir.path(), clock, {.capacity = 3, .start_paused = true});
  ASSERT_TRUE(lg);
  for (int i = 0; i < 5; ++i) (*lg)->emit(Level::Info, "t", "e" + std::to_string(i), {});
  EXPECT_EQ((*lg)->dropped(), 2u);
  (*lg)->resume_writer();
  (*lg)->flush_for_tests();
  const auto lines = lines_of(dir / "quorvel.log.2026-05-27");
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(message_of(lines[i]), "e" + std::to_string(i));
}

class LogInstallDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary, so the child runs the test body from the
  // start. DeathTestDir depends on that.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The threadsafe style runs the test afresh in the child, which dies before its own clean-up: the
// parent makes the folder and hands it down through the environment, and removes it alone.
class DeathTestDir {
 public:
  // In the child the variable is already set, so it reuses the parent's folder and owns nothing.
  // Only the parent makes a TempDir and exports its path.
  DeathTestDir() {
    if (const char* inherited = std::getenv(kVar)) {
      path_ = inherited;
      return;
    }
    owned_.emplace();
    path_ = owned_->path();
    setenv(kVar, path_.c_str(), 1);
  }
  ~DeathTestDir() {
    if (owned_) unsetenv(kVar);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  static constexpr const char* kVar = "QV_DEATH_TEST_DIR";
  std::optional<TempDir> owned_;
  std::filesystem::path path_;
};

TEST_F(LogInstallDeathTest, UnopenableFolderStopsTheProgram) {
  DeathTestDir dir;
  // A regular file standing where the logs folder should be makes Logger::open fail. install()
  // then prints the matched message and aborts.
  std::ofstream(dir / "logs") << "a file, not a folder";
  EXPECT_DEATH(install(dir / "logs"), "initializing rolling file appender failed: ");
}

TEST_F(LogInstallDeathTest, InstallsOnceAndRefusesASecondTime) {
  DeathTestDir dir;
  // In the child, the early info is dropped because nothing is installed yet, the second install
  // is refused and leaves the first in place, and debug is filtered. So exactly one line,
  // quorvel.startup, must reach the current day's file for exit code 0.
  EXPECT_EXIT(
      {
        info(kTargetLib, "too.early");
        install(dir.path());
        Logger* first = installed();
        install(dir.path());
        info(kTargetLib, "quorvel.startup", {{"app_data_dir", "/x"}});
        debug(kTargetLib, "hidden");
        if (first == nullptr || installed() != first) _exit(2);
        first->flush_for_tests();
        const auto lines = lines_of(dir / file_name_for(std::chrono::system_clock::now()));
        _exit(lines.size() == 1 && message_of(lines[0]) == "quorvel.startup" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "logging failed to initialise");
}

}  // namespace
}  // namespace quorvel::logging

// The host harness end to end: the real set-up path with the headless shell, as a separate process.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "logger.h"
#include "support/eventually.h"
#include "support/harness_process.h"
#include "support/syscall_gate.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

// Asks the logger which file the current instant belongs to, so the test looks in the same file
// the harness writes its startup line into.
std::string logging_file_name_today() { return logging::file_name_for(std::chrono::system_clock::now()); }

// Fixed system commands answer with the harness's own version and platform facts, and a name
// outside the command table is refused by exact text.
TEST(Harness, AnswersSystemCommandsAndRefusesUnknownNames) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "data"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();

  // This version string also serves as the liveness probe in every later test of this file.
  EXPECT_EQ(h.call("app_version")["ok"], "0.1.123");
  EXPECT_EQ(json::dump(h.call("diagnostics_collect")["ok"]),
            R"({"appVersion":"0.1.123","os":"linux","arch":"x86_64","recentErrors":[]})");
  // Requesting screen recording answers the same permission object the check returns, so the
  // request itself changes nothing here.
  const Json perms = h.call("request_screen_recording")["ok"];
  EXPECT_EQ(perms["screenCapture"], "notapplicable");
  EXPECT_EQ(perms, h.call("check_audio_permissions")["ok"]);

  // Exact, case-sensitive matching; lengths no command has (21, 26) and blanks are refused too.
  for (const std::string name :
       {"App_version", "app_version ", "a_name_of_21_bytes_xx", "a_name_that_is_26_bytes_xx", ""}) {
    // The refusal embeds the name unchanged; for the empty name the text is "Command  not found",
    // with two spaces.
    EXPECT_EQ(h.call(name)["err"], "Command " + name + " not found") << name;
  }
  // The harness ends with status 0 when its input ends or on harness:quit, so any other status
  // means it stopped some other way.
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

// Malformed envelopes and arguments are answered with their id and an error text, and the process
// keeps serving later lines.
TEST(Harness, AnswersAWronglyTypedEnvelopeWithAnErrorAndStaysUp) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "data"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // A value `levels` deep: an object around arrays.
  auto nested = [](size_t levels) {
    // The object is one level and each bracket pair one more: nested(3) gives {"a":[[]]}, three
    // levels deep.
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Cases 7 and 8 carry the same too-deep value, once as args and once under an extra envelope
  // key, so the refusal text shows which reader met it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":1})", "invalid call: expected {cmd, args}"},
      {R"({"id":2,"cmd":null})", "invalid call: expected {cmd, args}"},
      {R"({"id":3,"cmd":["app_version"]})", "invalid call: expected {cmd, args}"},
      {R"({"id":4,"cmd":"app_version","args":[1]})", "invalid args for command app_version: expected an object"},
      {R"({"id":5,"cmd":"harness:menu","args":{"id":5}})", "invalid args `id` for command harness:menu"},
      {R"({"id":6,"cmd":"harness:dialog_answer","args":{"yes":"no"}})",
       "invalid args `yes` for command harness:dialog_answer"},
      {R"({"id":7,"cmd":"app_version","args":)" + nested(json::kMaxDepth + 1) + "}",
       "invalid args for command app_version: JSON nested deeper than 128 levels"},
      {R"({"id":8,"cmd":"app_version","extra":)" + nested(json::kMaxDepth + 1) + "}",
       "invalid call: JSON nested deeper than 128 levels"},
  };
  for (const auto& [line, text] : cases) {
    // The expected answer echoes the line's own id, so a refused call still reaches its caller.
    const Json want = {{"id", Json::parse(line)["id"]}, {"err", text}};
    EXPECT_EQ(h.call_line(line), want) << line;
  }
  // The limit counts over the arguments, not over the envelope around them.
  EXPECT_EQ(h.call_text("app_version", nested(json::kMaxDepth))["ok"], "0.1.123");
  // A line that holds no request object has no id to answer with.
  const std::pair<std::string, std::string> unreadable[] = {
      {"[1]", "invalid call: expected {cmd, args}"},
      {R"({"id":9,"cmd":"app_version")",
       "invalid call: [json.exception.parse_error.101] parse error at line 1, column 28"},
  };
  for (const auto& [line, text] : unreadable) {
    // value() gives an empty string when no error key came back, which then fails the prefix
    // check.
    const std::string got = h.call_line(line).value("error", "");
    // Only the prefix is compared, since the parser's message continues after the column.
    EXPECT_EQ(got.substr(0, text.size()), text) << line;
  }
  EXPECT_EQ(h.call("app_version")["ok"], "0.1.123");
  // harness_command leaves the value null for dialog_answer, so ok is null; the call shows the
  // process survived every refusal above.
  EXPECT_EQ(h.call("harness:dialog_answer", {{"yes", false}})["ok"], Json(nullptr));
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

// Startup creates a data folder whose parents do not exist yet, with its recordings and logs
// folders, before reporting ready.
TEST(Harness, CreatesTheFoldersAndExitsCleanOnQuit) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "fresh" / "data"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh/data/recordings"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh/data/logs"));
  h.call("harness:quit");
  int st = h.finish();
  // WIFEXITED rules out a death by signal before the exit status is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Harness, SecondInstanceOnTheSameDataFolderStopsBeforeTouchingIt) {
  TempDir dir;
  HarnessProcess first({.data_dir = dir.path()});
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  HarnessProcess second({.data_dir = dir.path()});
  // Setup fails for the second process, so it never prints ready; the timeout bounds the wait.
  EXPECT_FALSE(second.wait_ready(std::chrono::seconds(10)));
  int st = second.finish();
  // Any status but a normal exit with 0 passes, since a failed setup may end either way.
  EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_NE(
      second.stderr_text().find(
          "Failed to setup app: error encountered during setup hook: Quorvel is already running for the data folder"),
      std::string::npos)
      << second.stderr_text();
  // The first instance keeps running and answering.
  EXPECT_EQ(first.call("app_version")["ok"], "0.1.123");
}

// The lock is the data folder's own: a restore, sync or clean-up that removes or replaces the lock
// file in it while a copy runs lets no second copy start on the folder.
TEST(Harness, SecondInstanceStaysOutWhenTheLockFileInTheFolderIsRemovedOrReplaced) {
  namespace fs = std::filesystem;
  // Both changes leave a different file, or none, at the lock path than the one the first process
  // holds.
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"replaced",
       [](const fs::path& file) {
         // Renaming a new file over the lock path swaps in another file while the first process
         // still holds the old one.
         write_file(file.parent_path() / "restored", "");
         fs::rename(file.parent_path() / "restored", file);
       }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    HarnessProcess first({.data_dir = dir.path()});
    ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
    ASSERT_TRUE(fs::exists(dir / "quorvel.lock"));
    change(dir / "quorvel.lock");
    HarnessProcess second({.data_dir = dir.path()});
    EXPECT_FALSE(second.wait_ready(std::chrono::seconds(10)));
    second.finish();
    // The refusal names the folder and the first process's pid.
    EXPECT_NE(second.stderr_text().find("Quorvel is already running for the data folder " + dir.path().string() +
                                        " (process " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(first.call("app_version")["ok"], "0.1.123");
    EXPECT_EQ(WEXITSTATUS(first.finish()), 0);
  }
}

// On a home that refuses locks on folders (NFS emulates flock with byte-range locks, which need a
// descriptor open for writing) the program starts, under the lock file, and a second copy stays out.
TEST(Harness, OneInstanceOnAHomeThatRefusesLocksOnFolders) {
  TempDir dir;
  // second_ready starts true so the expectation below fails unless the second process really ran
  // and stayed unready.
  bool first_ready = false, second_ready = true;
  std::string first_err, second_err;
  Json version;
  // run_answering runs the body while flock calls are answered by refuse_flock_as_nfs_does; its
  // result is empty when all went well.
  const std::string gate = testing::run_answering(
      {__NR_flock},
      [&] {
        HarnessProcess first({.data_dir = dir.path()});
        first_ready = first.wait_ready();
        first_err = first.stderr_text();
        // Without a ready first instance the rest means nothing; the assertion after the run
        // reports first_err.
        if (!first_ready) return;
        HarnessProcess second({.data_dir = dir.path()});
        second_ready = second.wait_ready(std::chrono::seconds(10));
        second.finish();
        second_err = second.stderr_text();
        version = first.call("app_version")["ok"];
        first.finish();
      },
      testing::refuse_flock_as_nfs_does);
  // A result beginning with kCannotStopCalls means the calls could not be intercepted here, so the
  // test is skipped rather than failed.
  if (gate.rfind(testing::kCannotStopCalls, 0) == 0) GTEST_SKIP() << gate;
  ASSERT_EQ(gate, "");
  ASSERT_TRUE(first_ready) << first_err;
  EXPECT_FALSE(second_ready);
  EXPECT_NE(second_err.find("Quorvel is already running for the data folder " + dir.path().string()), std::string::npos)
      << second_err;
  EXPECT_EQ(version, "0.1.123");
}

TEST(Harness, UnusableDataFolderIsFatalWithTheFileSystemText) {
  TempDir dir;
  // A regular file where a folder must go makes creating the data folder fail with ENOTDIR.
  write_file(dir / "blocker", "a file, not a folder");
  HarnessProcess h({.data_dir = dir / "blocker" / "data"});
  EXPECT_FALSE(h.wait_ready(std::chrono::seconds(10)));
  h.finish();
  EXPECT_NE(
      h.stderr_text().find("Failed to setup app: error encountered during setup hook: Not a directory (os error 20)"),
      std::string::npos)
      << h.stderr_text();
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST(Harness, LogsStartupIntoTheFileOfTheUtcDay) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir.path()});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const auto file = dir / "logs" / logging_file_name_today();
  std::string text;
  // The line may be written after ready is printed, so the file is polled until it holds the
  // startup message.
  EXPECT_TRUE(eventually([&] { return (text = read_file(file)).find("quorvel.startup") != std::string::npos; }));
  const auto line = text.substr(0, text.find('\n'));
  // The first line must be one JSON object with a microsecond UTC timestamp; the group captures
  // app_data_dir for the check below.
  const std::regex form(
      R"re(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"INFO","fields":\{"message":"quorvel\.startup","app_data_dir":"([^"]*)"\},"target":"quorvel_desktop_lib"\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, form)) << line;
  EXPECT_EQ(m[1], dir.path().string());
}

}  // namespace
}  // namespace quorvel::test

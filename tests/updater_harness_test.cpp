// An update through the shell's own commands, as the page runs it: check, download and install
// with progress on a channel, then the restart, after which the new version is the one that starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/eventually.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/update_package.h"
#include "support/update_server.h"
#include "updater/install.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterHarness, PageCommandsInstallTheUpdateAndTheRestartStartsIt) {
  TempDir dir;
  const updater::InstallPaths paths{dir / "prefix"};
  testing::install_running_version(paths.root, "0.1.123");
  const fs::path running = paths.root / "versions/0.1.123/quorvel";

  testing::UpdateServer server;
  const testing::SigningKey key = testing::make_signing_key();
  const std::string pkg = testing::program_package("0.2.0");
  server.put_package("quorvel-0.2.0.tar", pkg, testing::UpdateServer::Delivery::Whole, 8 * 1024);
  server.answer_check(200, Json{{"version", "0.2.0"},
                                {"notes", "Neue Aufnahmeansicht"},
                                {"pub_date", "2026-12-14T08:00:00Z"},
                                {"url", server.package_url("quorvel-0.2.0.tar")},
                                {"signature", testing::base64(testing::sign_file(key, pkg, "0.2.0"))}}
                               .dump());

  HarnessProcess h({.data_dir = dir / "data",
                    .ca_file = testing::test_pki().ca_pem.string(),
                    .extra_args = {"--update-endpoint", server.endpoint_template(), "--update-key",
                                   key.public_key_config(), "--install-root", paths.root.string()}});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();

  const Json found = h.call("plugin:updater|check");
  ASSERT_TRUE(found.contains("ok")) << json::dump(found);
  const Json& update = found["ok"];
  EXPECT_EQ(update["version"], "0.2.0");
  EXPECT_EQ(update["currentVersion"], "0.1.123");
  EXPECT_EQ(update["body"], "Neue Aufnahmeansicht");
  EXPECT_EQ(update["rawJson"]["url"], server.package_url("quorvel-0.2.0.tar"));
  ASSERT_TRUE(update["rid"].is_number_unsigned());

  const Json installed =
      h.call("plugin:updater|download_and_install", Json{{"onEvent", Json{{"__channel", 41}}}, {"rid", update["rid"]}},
             std::chrono::seconds(60));
  ASSERT_TRUE(installed.contains("ok")) << json::dump(installed);
  EXPECT_TRUE(installed["ok"].is_null());

  // The channel got Started, the chunks and Finished, in order and adding up to the package.
  // Channel messages pass through the shell's loop and may trail the answer.
  std::vector<Json> messages;
  while (messages.empty() || messages.back()["message"]["event"] != "Finished") {
    auto e = h.wait_event("harness:deliver");
    ASSERT_TRUE(e) << "no Finished message after " << messages.size();
    if ((*e)["payload"]["callback"] == 41) messages.push_back((*e)["payload"]["value"]);
  }
  ASSERT_GE(messages.size(), 3u);
  uint64_t sum = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["index"], i);
    const Json& m = messages[i]["message"];
    if (i == 0) {
      EXPECT_EQ(m["event"], "Started");
      EXPECT_EQ(m["data"]["contentLength"], pkg.size());
    } else if (i + 1 == messages.size()) {
      EXPECT_EQ(m["event"], "Finished");
    } else {
      EXPECT_EQ(m["event"], "Progress");
      sum += m["data"]["chunkLength"].get<uint64_t>();
    }
  }
  EXPECT_EQ(sum, pkg.size());

  // The installed update is no longer offered under its old id.
  EXPECT_TRUE(
      h.call("plugin:updater|download_and_install", Json{{"onEvent", Json{{"__channel", 42}}}, {"rid", update["rid"]}})
          .contains("err"));

  // The page asks for the restart; the process ends and its successor is the new version.
  h.call("plugin:process|restart");
  const int status = h.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path next = updater::restart_program(paths, running);
  EXPECT_EQ(next, updater::current_program(paths));
  EXPECT_EQ(testing::output_of(next), "0.2.0\n");
  // A program that is not one of the installed versions restarts as itself.
  EXPECT_EQ(updater::restart_program(paths, "/usr/bin/quorvel"), "/usr/bin/quorvel");
}

// The paths the log names as removed leftovers.
std::vector<std::string> removed_in_log(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(data / "logs")) {
    std::istringstream in(read_file(f.path()));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j["fields"]["message"] == "updater.leftover_removed") out.push_back(j["fields"]["path"]);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A start after killed and stopped installs: what they left goes, `current`'s version and the one
// before it stay, and the log names each removal.
TEST(UpdaterHarness, StartRemovesWhatKilledInstallsLeft) {
  TempDir dir;
  const updater::InstallPaths paths{dir / "prefix"};
  const fs::path& root = paths.root;
  testing::install_running_version(root, "0.1.123");
  const testing::SigningKey key = testing::make_signing_key();
  const std::string pkg = testing::program_package("0.2.0");
  write_file(dir / "0.2.0.tar", pkg);
  ASSERT_TRUE(updater::install_package(paths, dir / "0.2.0.tar", "0.2.0", testing::sign_file(key, pkg, "0.2.0")));
  write_file(root / ".incoming-Ab12Cd/package.tar", std::string(1 << 20, 'p'));
  write_file(root / "versions/.staging-0.3.0-Xy34Zw/quorvel", "half unpacked");
  write_file(root / "versions/0.3.0/quorvel", "never switched to");
  fs::create_directory_symlink("versions/0.3.0", root / ".current-0.3.0");
  write_file(root / "versions/0.1.100/quorvel", "left by a switch whose clean-up never ran");
  write_file(root / "versions/.removed-Qr56St/quorvel", "left by a removal cut short");

  HarnessProcess h({.data_dir = dir / "data", .extra_args = {"--install-root", root.string()}});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::vector<std::string> kept{"current", "versions", "versions/0.1.123", "versions/0.2.0"};
  EXPECT_TRUE(eventually([&] { return testing::install_entries(root) == kept; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(20)))
      << ::testing::PrintToString(testing::install_entries(root));
  EXPECT_EQ(read_file(updater::current_program(paths)), "#!/bin/sh\necho 0.2.0\n");
  const std::vector<std::string> removed{
      (root / ".current-0.3.0").string(),           (root / ".incoming-Ab12Cd").string(),
      (root / "versions/.removed-Qr56St").string(), (root / "versions/.staging-0.3.0-Xy34Zw").string(),
      (root / "versions/0.1.100").string(),         (root / "versions/0.3.0").string()};
  EXPECT_TRUE(eventually([&] { return removed_in_log(dir / "data") == removed; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(20)))
      << ::testing::PrintToString(removed_in_log(dir / "data"));
}

// A start whose clean-up is cut short (the program killed while it removes a version folder) leaves
// no half-removed folder that looks installed, and the next start removes the rest.
TEST(UpdaterHarness, CleanUpCutShortLeavesNoHalfVersionFolder) {
  TempDir dir;
  const fs::path root = dir / "prefix";
  testing::install_running_version(root, "0.1.123");
  // Installed from the current version and never switched to: the clean-up removes it.
  const fs::path stale = root / "versions/0.3.0";
  constexpr size_t kFiles = 10'000;
  testing::write_many_files(stale, kFiles);
  write_file(stale / "quorvel", "never switched to");
  write_file(stale / ".previous", "0.1.123");
  const HarnessProcess::Options start{.data_dir = dir / "data", .extra_args = {"--install-root", root.string()}};
  {
    HarnessProcess h(start);
    ASSERT_TRUE(eventually([&] { return testing::removal_begun(stale, kFiles); }, std::chrono::seconds(60)))
        << h.stderr_text();
    h.kill9();
  }
  EXPECT_FALSE(fs::exists(stale));

  HarnessProcess h(start);
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::vector<std::string> kept{"current", "versions", "versions/0.1.123"};
  EXPECT_TRUE(eventually([&] { return testing::install_entries(root) == kept; }, std::chrono::seconds(120),
                         std::chrono::milliseconds(20)))
      << ::testing::PrintToString(testing::install_entries(root));
}

}  // namespace
}  // namespace quorvel::test

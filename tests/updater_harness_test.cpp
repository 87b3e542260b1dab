// An update through the shell's own commands, as the page runs it: check, download and install
// with progress on a channel, then the restart, after which the new version is the one that starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/update_package.h"
#include "support/update_server.h"
#include "updater/install.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

std::string output_of(const fs::path& program) {
  std::string out;
  if (FILE* p = ::popen(program.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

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
                                {"signature", testing::base64(testing::sign_file(key, pkg))}}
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

  const Json installed = h.call("plugin:updater|download_and_install",
                                Json{{"onEvent", Json{{"__channel", 41}}}, {"rid", update["rid"]}}, std::chrono::seconds(60));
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
  EXPECT_TRUE(h.call("plugin:updater|download_and_install",
                     Json{{"onEvent", Json{{"__channel", 42}}}, {"rid", update["rid"]}})
                  .contains("err"));

  // The page asks for the restart; the process ends and its successor is the new version.
  h.call("plugin:process|restart");
  const int status = h.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path next = updater::restart_program(paths, running);
  EXPECT_EQ(next, updater::current_program(paths));
  EXPECT_EQ(output_of(next), "0.2.0\n");
  // A program that is not one of the installed versions restarts as itself.
  EXPECT_EQ(updater::restart_program(paths, "/usr/bin/quorvel"), "/usr/bin/quorvel");
}

}  // namespace
}  // namespace quorvel::test

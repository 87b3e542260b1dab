// Sign-in, a restart with the stored session, refresh, sign-out and the dashboard, through the
// harness process against the fake server, with the real Secret Service.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "db/db.h"
#include "db/pool.h"
#include "db/recordings.h"

#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorvel {
namespace {

using testing::FakeServer;

// Runs secret-tool to read the stored session; an entry that does not exist gives empty output,
// and "<no secret-tool>" means the process could not be started.
std::string keyring_entry() {
  FILE* p = popen("secret-tool lookup service com.quorvel.desktop user session 2>/dev/null", "r");
  if (!p) return "<no secret-tool>";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(AuthHarness, SignInSurvivesARestartAndSignOutEmptiesTheKeyring) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The Secret Service needs a session bus, so without one the test is skipped instead of failing.
  if (!bus || !*bus) GTEST_SKIP() << "needs the private session of scripts/test-session";
  FakeServer server;
  test::TempDir dir;
  // The harness trusts the test CA that signed the fake server's certificate, and NO_PROXY keeps
  // local connections away from any proxy.
  test::HarnessProcess::Options opts{.data_dir = dir / "data",
                                     .credentials = "secret-service",
                                     .ca_file = testing::test_pki().ca_pem.string(),
                                     .env = {{"NO_PROXY", "127.0.0.1,localhost"}}};
  const std::string email = "anna@example.test";
  {
    // The first process signs in and exits; the block ends before the second one starts, so the
    // session can only reach it through the keyring.
    test::HarnessProcess h(opts);
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    Json updates = {
        {"updates", {{"apiBaseUrl", server.base_url()}, {"dashboardBaseUrl", "https://dash.example.test/"}}}};
    ASSERT_TRUE(h.call("settings_update", updates).contains("ok"));
    EXPECT_TRUE(h.call("auth_request_magic_link", {{"email", email}})["ok"].is_null());
    Json user = h.call("auth_verify_magic_link", {{"token", *server.magic_token_for(email)}});
    ASSERT_TRUE(user.contains("ok")) << json::dump(user);
    EXPECT_EQ(user["ok"]["email"], email);
    Json status = h.call("auth_status")["ok"];
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["user"]["id"], "u-1");
    EXPECT_EQ(status["tenant"]["name"], "Kanzlei Beispiel");
    // The fake server's access tokens begin with "A", so position 1 means jwt is the first member,
    // right after the opening brace.
    EXPECT_EQ(keyring_entry().find("\"jwt\":\"A"), 1u) << keyring_entry();
    EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
  }
  // The restarted process reads the session from the keyring and is signed in without a new
  // sign-in.
  test::HarnessProcess h(opts);
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  EXPECT_EQ(h.call("auth_status")["ok"]["authenticated"], true);

  // The stored token has expired at the server: two callers in a row, one refresh.
  server.expire_all_access();
  // Cleared so the refresh count below covers only the two calls that follow.
  server.clear_requests();
  EXPECT_EQ(h.call("auth_status")["ok"]["authenticated"], true);
  EXPECT_TRUE(h.call("open_dashboard")["ok"].is_null());
  // Two calls in a row with an expired token lead to one refresh.
  EXPECT_EQ(server.count("POST /v1/auth/refresh"), 1u);
  Json urls = h.call("harness:opened_urls")["ok"];
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].get<std::string>().rfind("https://dashboard.quorvel.test/handover?code=", 0), 0u);

  const std::string stored = keyring_entry();
  ASSERT_TRUE(h.call("auth_logout")["ok"].is_null());
  EXPECT_EQ(server.count("POST /v1/auth/logout"), 1u);
  // Sign-out removes the keyring entry completely; stored is printed if it does not.
  EXPECT_EQ(keyring_entry(), "") << "was: " << stored;
  EXPECT_EQ(h.call("auth_status")["ok"]["authenticated"], false);

  // Signed out: the handover fails and the plain address is opened.
  EXPECT_TRUE(h.call("open_dashboard")["ok"].is_null());
  urls = h.call("harness:opened_urls")["ok"];
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1], "https://dash.example.test/app/aufnahmen");
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);

  // No token ever reaches the log.
  for (const auto& e : std::filesystem::directory_iterator(dir / "data/logs")) {
    const std::string log = test::read_file(e.path());
    EXPECT_EQ(log.find("\"A"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bearer"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Waits until a log file of the folder holds `needle` (the writer thread is asynchronous).
bool log_has(const std::filesystem::path& logs, const std::string& needle) {
  // The error code makes a logs folder that does not exist yet count as no match instead of
  // throwing, so the polling goes on.
  return test::eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
      if (test::read_file(e.path()).find(needle) != std::string::npos) return true;
    return false;
  });
}

TEST(AuthHarness, StartWithATokenRequeuesStrandedUploadsAndRefusesABadAddress) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "needs the private session of scripts/test-session";
  FakeServer server;
  test::TempDir dir;
  test::HarnessProcess::Options opts{.data_dir = dir / "data",
                                     .credentials = "secret-service",
                                     .ca_file = testing::test_pki().ca_pem.string(),
                                     .env = {{"NO_PROXY", "127.0.0.1,localhost"}}};
  {
    test::HarnessProcess h(opts);
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    ASSERT_TRUE(h.call("settings_update", {{"updates", {{"apiBaseUrl", server.base_url()}}}}).contains("ok"));
    ASSERT_TRUE(h.call("auth_verify_magic_link", {{"token", server.add_magic_token("a@b.test")}}).contains("ok"));
    EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
  }
  {
    // Between the two runs the database is opened directly to add an upload stranded by an expired
    // session and to set an API address on port 1 of the loopback, which the next start must
    // refuse.
    auto pool = *db::open(dir / "data/quorvel.db");
    ASSERT_TRUE(
        db::recordings::insert(pool, "stranded", std::nullopt, "/x.wav", "2026-12-15T09:00:00+00:00", std::nullopt));
    ASSERT_TRUE(db::recordings::mark_failed(pool, "stranded", "auth_expired"));
    ASSERT_TRUE(pool->execute("UPDATE settings SET value = 'http://127.0.0.1:1' WHERE key = 'api_base_url'"));
  }
  // hold_uploads keeps the worker from taking the row, so its state can be read below.
  opts.hold_uploads = true;
  test::HarnessProcess h(opts);
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // The refused address and the fallback used instead are both logged.
  EXPECT_TRUE(
      log_has(dir / "data/logs", R"("message":"settings.api_base_url_rejected","configured":"http://127.0.0.1:1")"));
  EXPECT_TRUE(log_has(dir / "data/logs", R"("fallback":"https://api.quorvel.com")"));
  EXPECT_TRUE(log_has(dir / "data/logs", R"("message":"startup.requeue_auth_stranded","recording_id":"stranded")"));
  auto pool = *db::open(dir / "data/quorvel.db");
  // Re-queued: the row left "failed"/"auth_expired" for the held upload worker.
  const auto row = *db::recordings::get(pool, "stranded");
  // Back in "recorded" with its error cleared, ready for the upload worker.
  EXPECT_EQ(row->state.text(), "recorded");
  EXPECT_EQ(row->error_message, std::nullopt);
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

TEST(AuthHarness, MissingCredentialStoreStartsSignedOut) {
  FakeServer server;
  test::TempDir dir;
  // The bus address points to a socket that does not exist, so the credential store cannot be
  // reached.
  test::HarnessProcess h({.data_dir = dir / "data",
                          .credentials = "secret-service",
                          .ca_file = testing::test_pki().ca_pem.string(),
                          .env = {{"NO_PROXY", "127.0.0.1,localhost"},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}}});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // A failed load is logged, and the process starts signed out instead of stopping.
  EXPECT_TRUE(log_has(dir / "data/logs", R"("message":"keychain.load_failed")"));
  EXPECT_EQ(json::dump(h.call("auth_status")["ok"]), R"({"authenticated":false,"user":null,"tenant":null})");
  ASSERT_TRUE(h.call("settings_update", {{"updates", {{"apiBaseUrl", server.base_url()}}}}).contains("ok"));
  Json r = h.call("auth_verify_magic_link", {{"token", server.add_magic_token("a@b.test")}});
  // Sign-in fails as Internal with a keyring read error, and the status stays signed out
  // afterwards.
  ASSERT_TRUE(r.contains("err")) << json::dump(r);
  EXPECT_EQ(r["err"]["code"], "Internal");
  EXPECT_EQ(r["err"]["message"].get<std::string>().rfind("keyring read: ", 0), 0u) << json::dump(r);
  EXPECT_EQ(json::dump(h.call("auth_status")["ok"]), R"({"authenticated":false,"user":null,"tenant":null})");
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

}  // namespace
}  // namespace quorvel

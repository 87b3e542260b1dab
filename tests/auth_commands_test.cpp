// Sign-in, status, the sign-outs and the dashboard opening against the fake server, with a real
// database and the headless shell's opener.
#include <gtest/gtest.h>

#include "commands/auth.h"
#include "commands/dashboard.h"
#include "commands/library/library.h"
#include "db/db.h"
#include "db/pool.h"
#include "db/recordings.h"
#include "settings/store.h"
#include "shell/headless/headless_shell.h"
#include "support/api_fixture.h"
#include "support/app_state.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using session_store::MemoryBackend;
using testing::FakeServer;
using testing::Scripted;

// App state over a temporary folder with an in-memory credential store, and a headless shell that
// records the URLs it is asked to open.
struct AuthRig {
  // dir is declared first because members are built in declaration order, and state and shell both
  // take its path.
  test::TempDir dir;
  std::shared_ptr<MemoryBackend> store = std::make_shared<MemoryBackend>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<shell::HeadlessShell> shell;

  explicit AuthRig(const std::string& base_url)
      : state(testing::make_app_state(dir.path(), base_url, store)),
        shell(std::make_unique<shell::HeadlessShell>(dir.path())) {}
  std::optional<std::string> stored() const { return store->peek("com.quorvel.desktop", "session"); }
  // Signs in through the magic link flow; the fake server keeps the token it issued for each
  // address.
  void sign_in(FakeServer& server) {
    ASSERT_TRUE(commands::auth::auth_request_magic_link(*state, "anna@example.test"));
    auto user = commands::auth::auth_verify_magic_link(*state, *server.magic_token_for("anna@example.test"));
    ASSERT_TRUE(user) << user.error().display();
  }
  void set_dashboard(const std::string& url) {
    settings::SettingsUpdate u;
    u.dashboard_base_url = url;
    ASSERT_TRUE(state->settings->update(u));
  }
};

TEST(AuthCommands, SignInStatusAndSignOut) {
  FakeServer server;
  AuthRig rig(server.base_url());
  // Signed out, the status is answered locally: no request reaches the server.
  EXPECT_EQ(json::dump(*commands::auth::auth_status(*rig.state)),
            R"({"authenticated":false,"user":null,"tenant":null})");
  EXPECT_EQ(server.requests().size(), 0u);

  // An empty address is passed to the server unchecked.
  ASSERT_TRUE(commands::auth::auth_request_magic_link(*rig.state, ""));
  EXPECT_EQ(server.requests().back().body, R"({"email":""})");
  // The address is kept as given, spaces included; the user returned below shows it untrimmed.
  ASSERT_TRUE(commands::auth::auth_request_magic_link(*rig.state, " anna@example.test "));
  const auto token = *server.magic_token_for(" anna@example.test ");
  EXPECT_EQ(commands::auth::auth_verify_magic_link(*rig.state, "wrong").error().kind(),
            AppError::Kind::NotAuthenticated);
  auto user = commands::auth::auth_verify_magic_link(*rig.state, token);
  ASSERT_TRUE(user) << user.error().display();
  const std::string tenant = R"({"id":"t-1","name":"Kanzlei Beispiel"})";
  // The user is returned with a camelCase displayName and its tenant nested inside.
  EXPECT_EQ(json::dump(*user),
            R"({"id":"u-1","email":" anna@example.test ","displayName":"Test Nutzer","tenant":)" + tenant + "}");
  const auto a = *rig.state->access_token.get(), r = *rig.state->refresh_token.get();
  EXPECT_EQ(rig.stored(), R"({"jwt":")" + a + R"(","refresh_token":")" + r + R"("})");
  // A sign-in learns the token's lifetime, so an expiry is known.
  EXPECT_TRUE(rig.state->api->value->expires_at());

  auto status = commands::auth::auth_status(*rig.state);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::dump(*status),
            R"({"authenticated":true,"user":{"id":"u-1","email":" anna@example.test ","displayName":)"
            R"("Test Nutzer","tenant":)" +
                tenant + R"(},"tenant":)" + tenant + "}");

  ASSERT_TRUE(commands::auth::auth_logout(*rig.state));
  // Sign-out sends the refresh token in the body, and the server revokes it.
  EXPECT_EQ(server.requests_to("POST /v1/auth/logout").at(0).body, R"({"refresh_token":")" + r + R"("})");
  EXPECT_FALSE(server.refresh_valid(r));
  EXPECT_FALSE(rig.stored());
  EXPECT_FALSE(rig.state->access_token.get() || rig.state->refresh_token.get());
  // Signed out: no refresh token, nothing sent.
  const size_t before = server.requests().size();
  // With no refresh token left, a second sign-out sends nothing and still succeeds.
  ASSERT_TRUE(commands::auth::auth_logout(*rig.state));
  EXPECT_EQ(server.requests().size(), before);
}

TEST(AuthCommands, SignInReportsStoreAndServerFailures) {
  FakeServer server;
  AuthRig rig(server.base_url());
  // With no name at the server, displayName comes back null below.
  server.set_user_name(std::nullopt);
  // With every store write failing, verification fails with a "(retry)" keyring error and no
  // access token is kept in memory.
  rig.store->fail_always(MemoryBackend::Op::Set, "locked");
  auto token = server.add_magic_token("a@b.test");
  auto r = commands::auth::auth_verify_magic_link(*rig.state, token);
  EXPECT_EQ(r.error().display(), "Internal error: keyring write (retry): locked");
  EXPECT_FALSE(rig.state->access_token.get());
  // nullopt turns the write failure off again.
  rig.store->fail_always(MemoryBackend::Op::Set, std::nullopt);
  auto ok = commands::auth::auth_verify_magic_link(*rig.state, server.add_magic_token("a@b.test"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["displayName"].is_null());

  // Token held, server down: the status is an error, not "signed out".
  server.script("GET /v1/me", Scripted{.status = 500, .times = -1});
  EXPECT_EQ(commands::auth::auth_status(*rig.state).error().kind(), AppError::Kind::ApiError);
}

TEST(AuthCommands, RefusedOrFailedRevokeStillSignsOutLocally) {
  FakeServer server;
  AuthRig rig(server.base_url());
  // A refused revoke, a server error and an answer that stalls after its headers must each still
  // clear the local session.
  for (auto s :
       {Scripted{.status = 401}, Scripted{.status = 500}, Scripted{.status = 204, .stall_after_headers = true}}) {
    rig.sign_in(server);
    server.script("POST /v1/auth/logout", s);
    ASSERT_TRUE(commands::auth::auth_logout(*rig.state));
    EXPECT_FALSE(rig.state->access_token.get() || rig.state->refresh_token.get());
    EXPECT_FALSE(rig.stored());
  }
  // Local sign-out fails when the store refuses; the token stays in its cell.
  rig.sign_in(server);
  // When the store refuses, sign-out reports the keyring error and the access token stays in
  // memory.
  rig.store->fail_always(MemoryBackend::Op::Set, "locked");
  EXPECT_EQ(commands::auth::auth_logout(*rig.state).error().text().rfind("keyring write", 0), 0u);
  EXPECT_TRUE(rig.state->access_token.get());
}

TEST(AuthCommands, SignInRequeuesUploadsStrandedByAnExpiredSession) {
  FakeServer server;
  AuthRig rig(server.base_url());
  // Two uploads stopped by an expired session, which sign-in should put on the upload queue again.
  for (const char* id : {"r1", "r2"}) {
    ASSERT_TRUE(db::recordings::insert(rig.state->db, id, std::nullopt, "/nowhere.wav", "2026-12-15T09:00:00+00:00",
                                       std::nullopt));
    ASSERT_TRUE(db::recordings::mark_failed(rig.state->db, id, "auth_expired"));
  }
  rig.sign_in(server);
  auto first = rig.state->upload_queue->try_recv();
  auto second = rig.state->upload_queue->try_recv();
  ASSERT_TRUE(first && second);
  // The queue order is not fixed, so the ids are sorted before comparing.
  std::vector<std::string> ids{std::get<std::string>(*first), std::get<std::string>(*second)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));

  // With the worker gone the command still succeeds.
  ASSERT_TRUE(db::recordings::mark_failed(rig.state->db, "r1", "auth_expired"));
  // With the queue closed the re-queue cannot be delivered, yet sign-in succeeds and the row still
  // goes back to "recorded".
  rig.state->upload_queue->close();
  rig.sign_in(server);
  EXPECT_EQ((*db::recordings::get(rig.state->db, "r1"))->state.text(), "recorded");
}

TEST(AuthCommands, WipeRemovesRowsFilesAndTheSession) {
  FakeServer server;
  AuthRig rig(server.base_url());
  rig.sign_in(server);
  test::write_file(rig.dir / "recordings/a.wav", "RIFF");
  test::write_file(rig.dir / "recordings/a.ogg", "OggS");
  test::write_file(rig.dir / "recordings/orphan.wav", "RIFF");
  ASSERT_TRUE(db::recordings::insert(rig.state->db, "a", std::nullopt, (rig.dir / "recordings/a.wav").string(),
                                     "2026-12-15T09:00:00+00:00", std::nullopt));
  // Dropping the closing brace lets a foreign member "x" be appended to the stored object; the
  // wipe must remove only the session's own members and keep "x".
  std::string kept = *rig.stored();
  kept.pop_back();
  rig.store->put("com.quorvel.desktop", "session", kept + R"(,"x":"keep"})");
  auto r = commands::auth::auth_logout_and_wipe(*rig.state);
  ASSERT_TRUE(r) << r.error().display();
  // One row, and three files: the file without a row counts too.
  EXPECT_EQ(json::dump(*r), R"({"recordingsRemoved":1,"filesRemoved":3})");
  EXPECT_EQ(rig.stored(), R"({"x":"keep"})");
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "recordings/orphan.wav"));
  // The wipe also tells the upload worker to stop.
  auto stop = rig.state->upload_queue->try_recv();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<upload::StopMessage>(*stop));
  // A second wipe still succeeds.
  auto again = commands::auth::auth_logout_and_wipe(*rig.state);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::dump(*again), R"({"recordingsRemoved":0,"filesRemoved":0})");

  // A credential store that refuses: every step still runs, then the error is reported.
  test::write_file(rig.dir / "recordings/b.wav", "RIFF");
  rig.state->access_token.set("x");
  rig.store->put("com.quorvel.desktop", "session", R"({"jwt":"x"})");
  rig.store->fail_always(MemoryBackend::Op::Set, "locked");
  rig.store->fail_always(MemoryBackend::Op::Remove, "locked");
  auto refused = commands::auth::auth_logout_and_wipe(*rig.state);
  EXPECT_EQ(refused.error().display(), "Internal error: keyring delete: locked");
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "recordings/b.wav"));
}

TEST(Dashboard, OpensTheHandoverLinkOrTheFallback) {
  FakeServer server;
  AuthRig rig(server.base_url());
  // The trailing slashes are collapsed: the fallback URL below has a single slash before "app".
  rig.set_dashboard("https://dash.example.test///");
  // Signed out: the handover is refused and the plain address opened.
  ASSERT_TRUE(commands::dashboard::open_dashboard(*rig.shell, *rig.state));
  // Signed out, the handover request is still sent, with an empty object as its body, and the
  // refusal leads to the plain address.
  EXPECT_EQ(server.requests_to("POST /v1/auth/handover/issue").at(0).body, "{}");
  rig.sign_in(server);
  ASSERT_TRUE(commands::dashboard::open_dashboard(*rig.shell, *rig.state));
  // The id "srv/1" is percent-encoded in the redirect path, and the time and audio tab are
  // appended; 4294967295 is kept in full.
  ASSERT_TRUE(commands::library::open_in_dashboard(*rig.shell, *rig.state, "srv/1", 4294967295u));
  EXPECT_EQ(server.requests_to("POST /v1/auth/handover/issue").back().body,
            R"({"redirect_to":"/app/aufnahmen/srv%2F1?t=4294967295&tab=audio"})");
  // A handover URL that is not an https address is not opened; the plain dashboard address for
  // srv-2 is opened instead (urls[3]).
  server.script("POST /v1/auth/handover/issue",
                Scripted{.status = 200, .body = R"x({"url":"javascript:alert(1)","expires_in_seconds":60})x"});
  ASSERT_TRUE(commands::library::open_in_dashboard(*rig.shell, *rig.state, "srv-2", std::nullopt));
  // A lifetime sent as a string also makes the answer unusable, so urls[4] is the plain address
  // with t=0.
  server.script("POST /v1/auth/handover/issue",
                Scripted{.status = 200, .body = R"({"url":"https://x","expires_in_seconds":"60"})"});
  ASSERT_TRUE(commands::library::open_in_dashboard(*rig.shell, *rig.state, "srv-3", 0));
  // ".." is refused as InvalidInput and opens nothing, which leaves five URLs: two dashboard
  // openings and three library ones.
  EXPECT_EQ(commands::library::open_in_dashboard(*rig.shell, *rig.state, "..", 0).error().kind(),
            AppError::Kind::InvalidInput);

  auto urls = rig.shell->opened_urls();
  ASSERT_EQ(urls.size(), 5u);
  EXPECT_EQ(urls[0], "https://dash.example.test/app/aufnahmen");
  EXPECT_EQ(urls[1].get<std::string>().rfind("https://dashboard.quorvel.test/handover?code=H", 0), 0u);
  EXPECT_EQ(urls[2].get<std::string>().rfind("https://dashboard.quorvel.test/handover?code=H", 0), 0u);
  EXPECT_EQ(urls[3], "https://dash.example.test/app/aufnahmen/srv-2");
  EXPECT_EQ(urls[4], "https://dash.example.test/app/aufnahmen/srv-3?t=0&tab=audio");
}

}  // namespace
}  // namespace quorvel

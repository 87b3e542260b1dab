// Token refresh: after a refusal, ahead of a known expiry, one at a time across copies.
#include <gtest/gtest.h>

#include <thread>

#include "support/api_fixture.h"

namespace quorvel {
namespace {

using session_store::MemoryBackend;
using testing::ClientRig;
using testing::FakeServer;
using testing::Scripted;

// Route key under which the fake server counts and records requests; every refresh check below
// reads it.
const char* kRefresh = "POST /v1/auth/refresh";

std::string stored(ClientRig& rig) { return rig.store->peek("com.quorvel.desktop", "session").value_or("<none>"); }

TEST(TokenRefresh, RefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  FakeServer server;
  ClientRig rig(server.base_url());
  // sign_in returns the access and refresh tokens the fake server issued; expiring the access
  // token makes the next authenticated call come back 401.
  auto [a, r] = rig.sign_in(server);
  server.expire_access(a);
  auto me = rig.client->me();
  ASSERT_TRUE(me) << me.error().display();
  // Two GETs: the refused one, then the same request sent again after the refresh.
  EXPECT_EQ(server.count("GET /v1/me"), 2u);
  EXPECT_EQ(server.count(kRefresh), 1u);
  EXPECT_EQ(server.requests_to(kRefresh)[0].body, R"({"refresh_token":")" + r + R"("})");
  // The refresh request carries the refresh token only in its JSON body and sends no bearer
  // header.
  EXPECT_FALSE(server.requests_to(kRefresh)[0].header("Authorization"));
  const auto na = *rig.access.get(), nr = *rig.refresh.get();
  EXPECT_NE(na, a);
  // The rotated pair is written back to the store as one object holding both tokens.
  EXPECT_EQ(stored(rig), R"({"jwt":")" + na + R"(","refresh_token":")" + nr + R"("})");
  EXPECT_FALSE(server.refresh_valid(r));  // rotated

  // A second refusal after the refresh is final.
  server.script("GET /v1/me", Scripted{.status = 401, .times = 2});
  // The 401 is scripted twice, so the retry that follows the second refresh is refused too; the
  // client then reports NotAuthenticated instead of refreshing again, and the refresh count rises
  // by exactly one, to 2.
  EXPECT_EQ(rig.client->me().error().kind(), AppError::Kind::NotAuthenticated);
  EXPECT_EQ(server.count(kRefresh), 2u);
}

TEST(TokenRefresh, RefusedRefreshForgetsTheRefreshTokenButKeepsTheStoredJwt) {
  FakeServer server;
  ClientRig rig(server.base_url());
  auto [a, r] = rig.sign_in(server);
  server.expire_access(a);
  server.script(kRefresh, Scripted{.status = 401});
  EXPECT_EQ(rig.client->me().error().kind(), AppError::Kind::NotAuthenticated);
  // A refused refresh empties both in-memory cells, but the stored object keeps its jwt and drops
  // only refresh_token.
  EXPECT_FALSE(rig.access.get());
  EXPECT_FALSE(rig.refresh.get());
  EXPECT_EQ(stored(rig), R"({"jwt":")" + a + R"("})");
  // Nothing left to refresh with: the next refusal sends no refresh request.
  EXPECT_EQ(rig.client->me().error().kind(), AppError::Kind::NotAuthenticated);
  // Still one refresh: with the refresh cell empty, the second 401 goes straight to
  // NotAuthenticated.
  EXPECT_EQ(server.count(kRefresh), 1u);
}

TEST(TokenRefresh, TransientFailuresKeepTheCredentials) {
  FakeServer server;
  ClientRig rig(server.base_url());
  auto [a, r] = rig.sign_in(server);
  server.expire_access(a);
  // A 200 answer whose user has no tenant, which the client cannot use as a new session.
  const std::string no_tenant =
      R"({"access_token":"X","expires_in":60,"refresh_token":"Y","refresh_expires_in":1,"user":{"id":"u","email":"e","role":"r","is_active":true}})";
  // Both a server error and an unusable 200 count as ApiError, and neither may touch the current
  // pair, so a later refresh can still use r.
  for (auto s : {Scripted{.status = 500}, Scripted{.status = 200, .body = no_tenant}}) {
    server.script(kRefresh, s);
    auto me = rig.client->me();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().kind(), AppError::Kind::ApiError);
    EXPECT_EQ(rig.access.get(), a);
    EXPECT_EQ(rig.refresh.get(), r);
  }
}

TEST(TokenRefresh, StoreFailureStillKeepsTheRotatedPairInMemory) {
  FakeServer server;
  ClientRig rig(server.base_url());
  auto [a, r] = rig.sign_in(server);
  // From here on every store write fails with this message.
  rig.store->fail_always(MemoryBackend::Op::Set, "store is read-only");
  // refresh_tokens is given the access token the caller saw refused; a is still current, so a
  // refresh is sent, and it succeeds although the store write fails.
  ASSERT_TRUE(rig.client->refresh_tokens(a));
  const auto na = rig.access.get();
  ASSERT_TRUE(na);
  EXPECT_NE(*na, a);
  EXPECT_TRUE(server.access_valid(*na));
  EXPECT_TRUE(server.refresh_valid(*rig.refresh.get()));
}

TEST(TokenRefresh, NothingIsSentWhenTheTokenWasAlreadyReplaced) {
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // "older" is not the current access token, so another caller has already replaced it; the call
  // reports success without sending anything, and so does nullopt while a token is held.
  EXPECT_TRUE(rig.client->refresh_tokens(std::string("older")));
  EXPECT_TRUE(rig.client->refresh_tokens(std::nullopt));
  rig.access.set(std::nullopt);
  rig.refresh.set(std::nullopt);
  // With both cells empty there is nothing to refresh with, so the call fails without a request,
  // which keeps the count below at 0.
  EXPECT_EQ(rig.client->refresh_tokens(std::nullopt).error().kind(), AppError::Kind::NotAuthenticated);
  EXPECT_EQ(server.count(kRefresh), 0u);
}

TEST(TokenRefresh, KnownExpiryRefreshesAheadOfTheRequest) {
  FakeServer server;
  ClientRig rig(server.base_url());
  rig.sign_in(server);
  // Restored session: no expiry known, no refresh.
  ASSERT_TRUE(rig.client->me());
  EXPECT_EQ(server.count(kRefresh), 0u);

  // 61 seconds to expiry is more than the 60-second margin, so this call goes out without a
  // refresh.
  rig.client->set_expiry(61);
  ASSERT_TRUE(rig.client->me());
  EXPECT_EQ(server.count(kRefresh), 0u);
  rig.clock.advance(std::chrono::seconds(1));  // exactly 60 s left: refresh first
  ASSERT_TRUE(rig.client->me());
  EXPECT_EQ(server.count(kRefresh), 1u);
  auto seen = server.requests();
  // The refresh is the second-to-last request, so it went out before the GET /v1/me it preceded.
  EXPECT_EQ(seen[seen.size() - 2].route, kRefresh);

  // A lifetime of zero or below counts as already expired: each following call refreshes first.
  for (int64_t e : {int64_t(0), int64_t(-5)}) {
    rig.client->set_expiry(e);
    const size_t before = server.count(kRefresh);
    ASSERT_TRUE(rig.client->list_consents());
    EXPECT_EQ(server.count(kRefresh), before + 1);
  }
  rig.client->set_expiry(INT64_MAX);  // saturates instead of overflowing
  // expires_at is on the steady clock; a saturated expiry lies more than a year ahead of now.
  EXPECT_GT(*rig.client->expires_at(), rig.clock.now_steady() + std::chrono::hours(24 * 365));
}

TEST(TokenRefresh, ConcurrentRefusalsOfTwoCopiesLeadToOneRefresh) {
  FakeServer server;
  ClientRig rig(server.base_url());
  auto [a, r] = rig.sign_in(server);
  server.expire_access(a);
  // The count 2 matches the two copies below, which should both meet a refused GET /v1/me around
  // the same time.
  server.hold("GET /v1/me", 2);
  // The test expects the clone to share the session with the original, since one refresh serves
  // both, while settings such as the base URL stay separate.
  api::ApiClient worker = rig.client->clone();
  // Both results start as an internal error, so a thread that never assigns its result fails the
  // checks below.
  Result<api::MeResponse> r1 = fail(AppError::internal("unset")), r2 = r1;
  std::thread t1([&] { r1 = rig.client->me(); });
  std::thread t2([&] { r2 = worker.me(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(r1) << r1.error().display();
  EXPECT_TRUE(r2) << r2.error().display();
  EXPECT_EQ(server.count(kRefresh), 1u);
  // Four GETs: each copy's refused request and its retry.
  EXPECT_EQ(server.count("GET /v1/me"), 4u);

  // Changing the clone's base URL must leave the original's unchanged.
  worker.set_base_url("https://example.invalid");
  EXPECT_EQ(rig.client->base_url(), server.base_url());
}

}  // namespace
}  // namespace quorvel

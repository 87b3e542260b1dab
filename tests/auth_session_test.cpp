// The stored session: read-change-write of one entry, delete-then-retry, the size limit, and the
// cells following only accepted changes. One group runs against the real Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "session_store/memory_backend.h"
#include "session_store/session.h"

namespace quorvel {
namespace {

using session_store::MemoryBackend;
using Op = MemoryBackend::Op;
namespace ss = session_store;

constexpr const char* kSvc = "com.quorvel.desktop";
constexpr const char* kUsr = "session";

// Each test gets a fresh in-memory backend and two token cells that already hold "old-a" and
// "old-r", so a failed change can be detected by the cells still holding these values.
struct Rig {
  std::shared_ptr<MemoryBackend> mem = std::make_shared<MemoryBackend>();
  session_store::TokenCell access = session_store::TokenCell::new_with("old-a");
  session_store::TokenCell refresh = session_store::TokenCell::new_with("old-r");
  std::optional<std::string> text() const { return mem->peek(kSvc, kUsr); }
};

TEST(StoredSession, MissingOrDamagedEntriesReadAsNoSession) {
  // The stored values are absent, not JSON, a JSON array, a non-string jwt, empty, and valid JSON
  // followed by trailing text. Each must restore as an empty session rather than an error.
  for (std::optional<std::string> stored :
       {std::optional<std::string>(), std::optional<std::string>("no json"), std::optional<std::string>("[1]"),
        std::optional<std::string>(R"({"jwt":1})"), std::optional<std::string>(""),
        std::optional<std::string>(R"({"jwt":"a"} x)")}) {
    Rig rig;
    if (stored) rig.mem->put(kSvc, kUsr, *stored);
    auto s = ss::restore(rig.mem);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->jwt || s->refresh_token || s->api_key);
    ASSERT_TRUE(ss::forget_access_token(rig.mem, rig.access));
    EXPECT_FALSE(rig.access.get());
    EXPECT_EQ(rig.text(), stored);  // removing an absent key writes nothing
    ASSERT_TRUE(ss::store_tokens(rig.mem, rig.access, rig.refresh, "a", "r"));
    // Damaged text is not merged. A successful store replaces it with a fresh object holding only
    // the two tokens.
    EXPECT_EQ(rig.text(), R"({"jwt":"a","refresh_token":"r"})");
  }
}

TEST(StoredSession, ChangesKeepOtherKeysAndDeleteAnEmptyMap) {
  Rig rig;
  // The duplicate "jwt" key resolves to its last value, "j2". The unknown key "x" must survive
  // every later rewrite.
  rig.mem->put(kSvc, kUsr, R"({"x":"1","jwt":"j","jwt":"j2","api_key":"k"})");
  auto s = ss::restore(rig.mem);
  EXPECT_EQ(s->jwt, "j2");
  EXPECT_EQ(s->api_key, "k");
  ASSERT_TRUE(ss::store_tokens(rig.mem, rig.access, rig.refresh, "a\"\\", "r"));
  // The rewritten object lists its keys in sorted order and keeps the quote and backslash of the
  // new token escaped.
  EXPECT_EQ(rig.text(), R"({"api_key":"k","jwt":"a\"\\","refresh_token":"r","x":"1"})");
  EXPECT_EQ(rig.access.get(), "a\"\\");
  ASSERT_TRUE(ss::remove_kind(rig.mem, ss::TokenKind::ApiKey));
  // Removing a kind that is already gone still succeeds.
  ASSERT_TRUE(ss::remove_kind(rig.mem, ss::TokenKind::ApiKey));
  ASSERT_TRUE(ss::forget_refresh_token(rig.mem, rig.refresh));
  EXPECT_EQ(rig.text(), R"({"jwt":"a\"\\","x":"1"})");
  rig.mem->put(kSvc, kUsr, R"({"jwt":"only"})");
  // Forgetting the only key deletes the whole entry instead of leaving an empty object behind.
  ASSERT_TRUE(ss::forget_access_token(rig.mem, rig.access));
  EXPECT_FALSE(rig.text());
}

// The error cases are a set failure whose cleanup removal also fails, a set that fails again on
// the retry after the delete, and a failed first read. In each case the cells keep their old
// tokens.
TEST(StoredSession, RefusedWritesNameTheFailuresAndLeaveTheCells) {
  struct Case {
    std::vector<std::pair<Op, std::string>> next;
    bool always_set;
    std::string error;
  } cases[] = {
      {{{Op::Set, "denied"}, {Op::Remove, "gone wrong"}},
       false,
       "Internal error: keyring write: denied; cleanup: gone wrong"},
      {{}, true, "Internal error: keyring write (retry): read-only"},
      {{{Op::Get, "bus down"}}, false, "Internal error: keyring read: bus down"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.mem->put(kSvc, kUsr, R"({"jwt":"old-a"})");
    // Queued failures hit only the next call of their operation. fail_always keeps failing every
    // call.
    for (const auto& [op, t] : c.next) rig.mem->fail_next(op, t);
    if (c.always_set) rig.mem->fail_always(Op::Set, "read-only");
    auto r = ss::store_tokens(rig.mem, rig.access, rig.refresh, "a", "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(rig.access.get(), "old-a");
    EXPECT_EQ(rig.refresh.get(), "old-r");
  }
  // With the retry failing, the cleanup has deleted the entry.
  Rig rig;
  rig.mem->put(kSvc, kUsr, R"({"jwt":"old-a"})");
  rig.mem->fail_always(Op::Set, "read-only");
  (void)ss::store_tokens(rig.mem, rig.access, rig.refresh, "a", "r");
  EXPECT_FALSE(rig.text());

  Rig del;
  del.mem->put(kSvc, kUsr, R"({"jwt":"j"})");
  del.mem->fail_next(Op::Remove, "nope");
  EXPECT_EQ(ss::forget_access_token(del.mem, del.access).error().display(), "Internal error: keyring delete: nope");
  EXPECT_EQ(del.access.get(), "old-a");

  // Without a backend, restore fails with a text that starts with the entry prefix.
  EXPECT_EQ(ss::restore(nullptr).error().text().rfind("keyring entry: ", 0), 0u);
}

TEST(StoredSession, TooLongSessionsFailAfterTheCleanup) {
  Rig rig;
  rig.mem->put(kSvc, kUsr, R"({"jwt":"old-a"})");
  // Clearing the history drops the put above, so the history check below sees only the calls made
  // by store_tokens.
  rig.mem->clear_history();
  auto r = ss::store_tokens(rig.mem, rig.access, rig.refresh, std::string(1200, 'a'), std::string(100, 'r'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "keyring write (retry): value too long");
  EXPECT_FALSE(rig.text());
  EXPECT_EQ(rig.access.get(), "old-a");
  // The sequence is a read, a write refused for length, the deleting cleanup, and the retry
  // refused again.
  EXPECT_EQ(rig.mem->history(), (std::vector<Op>{Op::Get, Op::Set, Op::Remove, Op::Set}));
  // Exactly at the limit: 1280 units, "ä" counting one unit.
  std::string a(1280 - std::string(R"({"jwt":"","refresh_token":"r"})").size() - 1, 'a');
  ASSERT_TRUE(ss::store_tokens(rig.mem, rig.access, rig.refresh, a + "ä", "r"));
}

// The Secret Service group runs only when a non-empty session bus address is set.
bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

TEST(StoredSessionSecretService, RoundTripThroughTheKeyring) {
  if (!have_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
  auto store = ss::make_secret_service_backend();
  session_store::TokenCell access, refresh;
  // Starting from an empty session keeps entries from earlier runs out of the read-back below.
  ASSERT_TRUE(ss::save_session(store, {}));
  ASSERT_TRUE(ss::store_tokens(store, access, refresh, "A1", "R1"));
  auto s = ss::restore(store);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->jwt, "A1");
  EXPECT_EQ(s->refresh_token, "R1");
  EXPECT_EQ(*store->get(kSvc, kUsr), std::optional<std::string>(R"({"jwt":"A1","refresh_token":"R1"})"));
  ASSERT_TRUE(ss::forget_access_token(store, access));
  ASSERT_TRUE(ss::forget_refresh_token(store, refresh));
  // With both tokens forgotten, the keyring holds no entry at all.
  EXPECT_EQ(*store->get(kSvc, kUsr), std::nullopt);
  // 1300 characters alone exceed the 1280 limit, so the real keyring refuses the write the same
  // way the memory backend does.
  auto too_long = ss::store_tokens(store, access, refresh, std::string(1300, 'x'), "r");
  EXPECT_EQ(too_long.error().text(), "keyring write (retry): value too long");
}

}  // namespace
}  // namespace quorvel

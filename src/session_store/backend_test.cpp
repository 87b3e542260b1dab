/*
 * Tests the secret-length cap, counted in UTF-16 units, and the in-memory backend. It covers
 * storing, replacing and removing, and scripted failures that leave the stored value unchanged
 * while every call still shows in the history.
 */
#include <gtest/gtest.h>

#include "session_store/memory_backend.h"

namespace quorvel::session_store {
namespace {

using Op = MemoryBackend::Op;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The cases sit on both sides of 1280 units. The 640 four-byte sequences make 1280 units, so one
// more "a" makes 1281. The last case passes at 3840 bytes, which shows that bytes alone never
// refuse a secret.
TEST(SecretLengthCap, RefusesOverTheCap) {
  struct Case {
    std::string text;
    bool fits;
  } cases[] = {
      {repeat("a", 1280), true},
      {repeat("a", 1281), false},
      {repeat("\xc3\xa4", 1280), true},  // 2560 bytes, 1280 units
      {repeat("\xc3\xa4", 1281), false},
      {repeat("\xf0\x9f\x98\x80", 640), true},  // 2560 bytes, 1280 units
      {repeat("\xf0\x9f\x98\x80", 640) + "a", false},
      {repeat("\xe2\x82\xac", 1280), true},  // 3840 bytes, 1280 units
  };
  for (const auto& c : cases) {
    auto r = check_secret_length(c.text);
    EXPECT_EQ(r.has_value(), c.fits) << c.text.size() << " bytes";
    if (!r) {
      EXPECT_EQ(r.error(), kSecretTooLongText);
    }
  }
}

TEST(MemoryBackend, StoresReplacesAndRemoves) {
  MemoryBackend b;
  const std::string s = "com.quorvel.desktop";
  using Get = std::optional<std::string>;
  // A missing entry is a value holding nullopt, not an error; value() would throw on an error.
  EXPECT_EQ(b.get(s, "session").value(), Get());
  EXPECT_EQ(b.remove(s, "session").value(), false);
  ASSERT_TRUE(b.set(s, "session", "{\"jwt\":\"\xc3\xa4\"}"));
  EXPECT_EQ(b.get(s, "session").value(), Get("{\"jwt\":\"\xc3\xa4\"}"));
  ASSERT_TRUE(b.set(s, "session", "new"));
  EXPECT_EQ(b.get(s, "session").value(), Get("new"));
  // Entries are keyed by the pair, so another user or another service with the same other part is
  // absent.
  EXPECT_EQ(b.get(s, "other").value(), Get());
  EXPECT_EQ(b.get("other", "session").value(), Get());
  EXPECT_EQ(b.remove(s, "session").value(), true);
  EXPECT_EQ(b.get(s, "session").value(), Get());
  EXPECT_EQ(b.remove(s, "session").value(), false);
}

TEST(MemoryBackend, ScriptedFailuresChangeNothing) {
  MemoryBackend b;
  b.put("s", "u", "old");
  // Two Set failures are queued and used in order; the Get failure stands for every get until it
  // is cleared.
  b.fail_next(Op::Set, "write 1");
  b.fail_next(Op::Set, "write 2");
  b.fail_next(Op::Remove, "delete");
  b.fail_always(Op::Get, "read");

  // Too long is refused before the store, so the queued store failures stay queued.
  EXPECT_EQ(b.set("s", "u", std::string(1281, 'x')).error(), kSecretTooLongText);
  // The refused set above did not use this queued failure, so "write 1" comes first.
  EXPECT_EQ(b.set("s", "u", "new").error(), "write 1");
  EXPECT_EQ(b.set("s", "u", "new").error(), "write 2");
  EXPECT_EQ(b.remove("s", "u").error(), "delete");
  EXPECT_EQ(b.get("s", "u").error(), "read");
  EXPECT_EQ(b.get("s", "u").error(), "read");
  // peek reads the entries without scripts or history, showing that no failed call changed "old".
  EXPECT_EQ(b.peek("s", "u"), "old");

  // Clearing the standing Get failure with nullopt lets reads through again.
  b.fail_always(Op::Get, std::nullopt);
  EXPECT_TRUE(b.set("s", "u", "new"));
  EXPECT_EQ(b.get("s", "u").value(), "new");
  EXPECT_EQ(b.remove("s", "u").value(), true);
  // Every call is recorded, refused and failed ones included: the too-long set, the two failed
  // sets, the failed remove and two failed gets, then three that succeed.
  EXPECT_EQ(b.history(),
            (std::vector<Op>{Op::Set, Op::Set, Op::Set, Op::Remove, Op::Get, Op::Get, Op::Set, Op::Get, Op::Remove}));
}

}  // namespace
}  // namespace quorvel::session_store

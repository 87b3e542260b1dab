/*
 * Checks the RFC 3339 writer and parsers against one fixed instant. It also checks that uuid_v7
 * output has the version 7 layout, rises strictly and repeats no id.
 */
#include "time.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorvel::timeutil {
namespace {

TEST(Rfc3339, WritesFractionOnlyWhenNotZero) {
  const int64_t s = 1779874863;  // 2026-05-27T09:41:03Z
  EXPECT_EQ(rfc3339({s, 0}), "2026-05-27T09:41:03+00:00");
  EXPECT_EQ(rfc3339({s, 250'000'000}), "2026-05-27T09:41:03.250+00:00");
  EXPECT_EQ(rfc3339({s, 123'456'000}, Offset::Z), "2026-05-27T09:41:03.123456Z");
  // One nanosecond needs all nine fraction digits.
  EXPECT_EQ(rfc3339({s, 1}), "2026-05-27T09:41:03.000000001+00:00");
  EXPECT_EQ(rfc3339({0, 0}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, Parses) {
  struct Case {
    const char* text;
    std::optional<Instant> want;
  };
  const int64_t s = 1779874863;
  const Case cases[] = {
      {"2026-05-27T09:41:03Z", Instant{s, 0}},
      {"2026-05-27t09:41:03z", Instant{s, 0}},
      {"2026-05-27 09:41:03+00:00", Instant{s, 0}},
      {"2026-05-27T11:41:03.5+02:00", Instant{s, 500'000'000}},
      {"2026-05-27T09:41:03.1234567891Z", Instant{s, 123'456'789}},
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-05-27T24:00:00Z", std::nullopt},
      {"2026-05-27T09:41:03", std::nullopt},
      {"2026-05-27T09:41:03.Z", std::nullopt},
      {"2026-05-27T09:41:03Z ", std::nullopt},
      {"2026-05-27T09:41Z", std::nullopt},
      {"2016-12-31T23:59:60Z", Instant{1483228799, 999'999'999}},  // a leap second: its last instant
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
  EXPECT_EQ(parse_sqlite_timestamp("2026-05-27 09:41:03"), (Instant{s, 0}));
  // The SQLite form allows only a space between date and time.
  EXPECT_EQ(parse_sqlite_timestamp("2026-05-27T09:41:03"), std::nullopt);
  // The millisecond key orders texts of different offsets by their instant.
  EXPECT_LT(parse_rfc3339("2026-05-27T11:41:03.999+02:00")->millis(), parse_rfc3339("2026-05-27T09:41:04Z")->millis());
  // millis() truncates, so .1239 s counts as 123 ms.
  EXPECT_EQ(parse_rfc3339("2026-05-27T09:41:03.1239Z")->millis(), s * 1000 + 123);
}

TEST(UuidV7, FormatAndStrictOrder) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev;
  std::set<std::string> seen;
  // 20000 calls exceed the 4096 values the 12-bit counter has within one millisecond, so a fast
  // run can also pass through the branch that borrows the next millisecond.
  for (int i = 0; i < 20000; ++i) {
    std::string u = uuid_v7();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    // Plain string comparison works because lower-case hex of big-endian bytes sorts like the
    // bytes.
    ASSERT_GT(u, prev);
    prev = u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace quorvel::timeutil

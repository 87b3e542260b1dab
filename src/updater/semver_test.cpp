/*
 * Checks version precedence in both directions, and checks that malformed strings are refused,
 * including path-like and overflowing ones.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace quorvel::updater {
namespace {

TEST(Semver, PrecedenceAndStrictness) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Pairs with the expected sign of compare(a, b), covering core numbers, build suffixes and the
  // pre-release rules.
  const Case order[] = {
      {"0.1.124", "0.1.123", 1},
      {"0.1.123", "0.1.123", 0},
      {"0.2.0", "0.1.999", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},
      {"0.1.123+build.7", "0.1.123", 0},
      {"0.1.124-beta.1", "0.1.123", 1},
      {"0.1.124-beta", "0.1.124", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  for (const auto& c : order) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so each ordering is checked from both sides.
    EXPECT_EQ(compare(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                          "1..3", "1.2.3 ", "1.2.x", "../1.2.3", "1.2.3/..", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::updater

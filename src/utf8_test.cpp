/*
 * Tests, as tables of inputs and expected results, that validity and replacement follow one
 * decoding rule, that trimming removes only White_Space, and that UTF-16 lengths count units.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace quorvel::utf8 {
namespace {

TEST(Utf8, OneValidityRuleForDecodingAndReplacing) {
  // r is the UTF-8 form of U+FFFD, which lossy emits for each ill-formed subpart.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"j\xFCrgen", false, "j" + r + "rgen"},          // a Latin-1 byte
      {"cut \xE2\x82", false, "cut " + r},             // truncated: one replacement
      {"\xE2\x82x", false, r + "x"},
      {"\xC0\xAF", false, r + r},                  // overlong
      {"\xE0\x80\x80", false, r + r + r},          // overlong
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, r + r + r + r + r},
  };
  // valid and lossy share decode. So E0 80 80 fails at its second byte, and the two continuation
  // bytes then fail alone, which gives three replacements.
  for (const auto& c : cases) {
    EXPECT_EQ(valid(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(decode("\xF0\x9F\x8E\x99", 0).value, U'\U0001F399');
  EXPECT_EQ(decode("\xF0\x9F\x8E\x99", 0).length, 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2028\u0085", "x"},
      {" \u2003\u205f ", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // an ill-formed byte is kept
      {"\xC2 ", "\xC2"},
  };
  // A lone C2 is ill-formed and is kept as content, so the trailing space after it is still cut.
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(Utf16Length, CountsCodeUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0},
      {"jwt", 3},
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", 4},  // äöüß
      {"\xe2\x82\xac", 1},                      // €
      {"\xf0\x9f\x98\x80", 2},                  // 😀, a surrogate pair
      {"a\xf0\x9f\x98\x80"
       "b",
       4},
      {"\xff", 1},  // not UTF-8
      {"\xe2\x82"
       "a",
       3},  // cut sequence: each stray byte counts once
  };
  // Each expected count is one unit per BMP code point, two per four-byte sequence and one per
  // ill-formed byte.
  for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace quorvel::utf8

/*
 * Checks validate_base_url against a table of inputs, each run with both labels, and
 * trim_trailing_slash on a few edge cases.
 */
#include "urls.h"

#include <gtest/gtest.h>

namespace quorvel::settings::urls {
namespace {

TEST(ValidateBaseUrl, Table) {
  const std::string https_msg =
      " muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in Entwicklungs-Builds erlaubt.";
  struct Case {
    std::string in;
    std::string want_ok;   // empty when refused
    std::string want_err;  // message after the label
  } cases[] = {
      {"https://api.example.org", "https://api.example.org", ""},
      {"  https://api.example.org/ \t\n", "https://api.example.org/", ""},
      {"\u00a0\u3000https://x\u2028\u0085", "https://x", ""},
      {"https://", "https://", ""},
      {"", "", " darf nicht leer sein."},
      {" \u2003\u205f ", "", " darf nicht leer sein."},
      {"http://localhost:8080", "", https_msg},
      {"HTTPS://api.example.org", "", " muss mit https:// beginnen."},
      {"ftp://x", "", " muss mit https:// beginnen."},
      {"api.example.org", "", " muss mit https:// beginnen."},
      {"\u200bhttps://x", "", " muss mit https:// beginnen."},  // zero-width space is not white space
  };
  for (const Case& c : cases) {
    // Each case runs with both labels, since every message starts with the label given.
    for (const char* label : {"API-URL", "Dashboard-URL"}) {
      auto r = validate_base_url(c.in, label);
      // A non-empty want_ok means the input must be accepted. The result is trimmed but otherwise
      // unchanged, trailing slash included.
      if (!c.want_ok.empty()) {
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.want_ok);
      } else {
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
        // The expected message is the label joined directly to the table's suffix, which starts
        // with its own space.
        EXPECT_EQ(r.error().text(), label + c.want_err);
      }
    }
  }
}

TEST(TrimTrailingSlash, RemovesOnlyTrailingSlashes) {
  EXPECT_EQ(trim_trailing_slash("https://a.b///"), "https://a.b");
  // A space after the slash ends the trimming, so nothing is removed.
  EXPECT_EQ(trim_trailing_slash("https://a.b/v1/ "), "https://a.b/v1/ ");
  // A text of slashes only becomes empty.
  EXPECT_EQ(trim_trailing_slash("///"), "");
  EXPECT_EQ(trim_trailing_slash("https://a.b"), "https://a.b");
}

}  // namespace
}  // namespace quorvel::settings::urls

/*
 * Tests the built-in allow-list. It checks that every entry is for the window "main" and local
 * pages only, with fixed counts per plugin, and that names, windows and origins are refused with
 * the expected texts. It also covers which addresses the opener accepts and the glob matcher's
 * edge cases.
 */
#include "context/allow_list.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::context {
namespace {

TEST(CommandAllowList, GrantsExactlyTheDefaultSetsOfTheWindowMain) {
  const auto& list = command_allow_list();
  std::map<std::string, int> per_plugin;
  for (const auto& c : list.commands) {
    EXPECT_EQ(c.window_pattern, "main") << c.name;
    EXPECT_TRUE(c.local_only) << c.name;
    // Seven characters skip the "plugin:" prefix, so "plugin:event|listen" yields "event".
    auto plugin = c.name.substr(7, c.name.find('|') - 7);
    ++per_plugin[std::string(plugin)];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},     {"event", 4},     {"image", 5},           {"menu", 22},
      {"path", 8},    {"resources", 1}, {"tray", 12},           {"webview", 4},
      {"window", 28}, {"dialog", 3},    {"global-shortcut", 3}, {"opener", 2},
      {"process", 2}, {"updater", 4},
  };
  EXPECT_EQ(per_plugin, expected);
  // The per-plugin counts above add up to this total.
  EXPECT_EQ(list.commands.size(), 106u);
}

TEST(CommandAllowList, ChecksNameWindowAndOrigin) {
  const auto& list = command_allow_list();
  for (const char* ok : {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "plugin:dialog|message",
                         "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
                         "plugin:opener|open_url", "plugin:window|title", "plugin:window|internal_toggle_maximize"})
    EXPECT_EQ(check_builtin(list, ok, "main", true), std::nullopt) << ok;

  // Changing a window's title is not among the window queries.
  EXPECT_EQ(check_builtin(list, "plugin:window|set_title", "main", true),
            "Command plugin:window|set_title not allowed: it is not granted to any window");
  // The key-value store gets nothing.
  for (const char* store :
       {"plugin:store|load", "plugin:store|get_store", "plugin:store|set", "plugin:store|get", "plugin:store|has",
        "plugin:store|delete", "plugin:store|clear", "plugin:store|reset", "plugin:store|keys", "plugin:store|values",
        "plugin:store|entries", "plugin:store|length", "plugin:store|reload", "plugin:store|save"})
    EXPECT_NE(check_builtin(list, store, "main", true), std::nullopt) << store;
  // Lookup is exact and case-sensitive: a trailing space, an uppercase prefix or an empty command
  // after '|' finds no entry.
  for (const char* other : {"plugin:window|close", "plugin:window|set_size", "plugin:shell|execute",
                            "plugin:event|listen ", "PLUGIN:event|listen", "plugin:event|"})
    EXPECT_NE(check_builtin(list, other, "main", true), std::nullopt) << other;

  // Both of these names exist and pass the name check, so the two texts come from the window check
  // and the origin check respectively.
  EXPECT_EQ(check_builtin(list, "plugin:event|listen", "settings", true),
            "Command plugin:event|listen not allowed on window \"settings\"");
  EXPECT_EQ(check_builtin(list, "plugin:event|listen", "main", false),
            "Command plugin:event|listen not allowed for a page that is not local");
}

TEST(CommandAllowList, OpenerScope) {
  const auto& list = command_allow_list();
  // Scheme case is ignored, as in "HTTPS:" and "MailTo:", while the part after the colon is left
  // unaltered.
  for (const char* ok : {"mailto:kanzlei@example.de", "tel:+4930123456", "https://app.quorvel.com/r/1?t=3",
                         "http://example.org", "HTTPS://example.org/", "MailTo:a@b.de"})
    EXPECT_EQ(check_opener_url(list, ok), std::nullopt) << ok;
  // A well-formed scheme outside the scope gets the not-allowed text, unlike the malformed inputs
  // below.
  EXPECT_EQ(check_opener_url(list, "file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
  for (const char* bad :
       {"javascript:alert(1)", "ftp://example.org", "smb://server/share", "https:/x", "httpsx://a", "data:text/html,x"})
    EXPECT_NE(check_opener_url(list, bad), std::nullopt) << bad;
  // Each malformed input must yield a text starting with "invalid URL": no colon, an empty scheme,
  // a space or a newline.
  for (const char* malformed : {"", ":x", "https://a b", "https://a\nb", "/etc/passwd"})
    EXPECT_EQ(check_opener_url(list, malformed).value_or("").rfind("invalid URL", 0), 0u) << malformed;
}

TEST(CommandAllowList, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*n", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  // Without a final 'c' in the text, no choice for the stars can use up the pattern.
  EXPECT_FALSE(glob_match("a*b*c", "aXbY"));
}

}  // namespace
}  // namespace quorvel::context

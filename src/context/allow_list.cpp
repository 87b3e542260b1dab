/*
 * Holds the fixed table of shell built-in commands the page may call, and the checks against it.
 * The table is a sorted constexpr array, verified at compile time, and find() looks a name up by
 * binary search. check_builtin then tests the window label against the entry's glob and checks the
 * local-page flag. check_opener_url validates and lowercases an address's scheme, then matches the
 * result against a short list of scheme globs. glob_match serves both checks.
 */
#include "allow_list.h"

#include <fmt/format.h>
#include <algorithm>

namespace quorvel::context {
namespace {

// Every entry made by this macro grants the command to the window "main" and to local pages only.
#define QV_MAIN(n) \
  AllowedCommand { n, "main", true }
// Sorted by name: find() searches by halves.
constexpr AllowedCommand kCommands[] = {
    QV_MAIN("plugin:app|bundle_type"),
    QV_MAIN("plugin:app|identifier"),
    QV_MAIN("plugin:app|name"),
    QV_MAIN("plugin:app|register_listener"),
    QV_MAIN("plugin:app|remove_listener"),
    QV_MAIN("plugin:app|shell_version"),
    QV_MAIN("plugin:app|supports_multiple_windows"),
    QV_MAIN("plugin:app|version"),
    QV_MAIN("plugin:dialog|message"),
    QV_MAIN("plugin:dialog|open"),
    QV_MAIN("plugin:dialog|save"),
    QV_MAIN("plugin:event|emit"),
    QV_MAIN("plugin:event|emit_to"),
    QV_MAIN("plugin:event|listen"),
    QV_MAIN("plugin:event|unlisten"),
    QV_MAIN("plugin:global-shortcut|is_registered"),
    QV_MAIN("plugin:global-shortcut|register"),
    QV_MAIN("plugin:global-shortcut|unregister"),
    QV_MAIN("plugin:image|from_bytes"),
    QV_MAIN("plugin:image|from_path"),
    QV_MAIN("plugin:image|new"),
    QV_MAIN("plugin:image|rgba"),
    QV_MAIN("plugin:image|size"),
    QV_MAIN("plugin:menu|append"),
    QV_MAIN("plugin:menu|create_default"),
    QV_MAIN("plugin:menu|get"),
    QV_MAIN("plugin:menu|insert"),
    QV_MAIN("plugin:menu|is_checked"),
    QV_MAIN("plugin:menu|is_enabled"),
    QV_MAIN("plugin:menu|items"),
    QV_MAIN("plugin:menu|new"),
    QV_MAIN("plugin:menu|popup"),
    QV_MAIN("plugin:menu|prepend"),
    QV_MAIN("plugin:menu|remove"),
    QV_MAIN("plugin:menu|remove_at"),
    QV_MAIN("plugin:menu|set_accelerator"),
    QV_MAIN("plugin:menu|set_as_app_menu"),
    QV_MAIN("plugin:menu|set_as_help_menu_for_nsapp"),
    QV_MAIN("plugin:menu|set_as_window_menu"),
    QV_MAIN("plugin:menu|set_as_windows_menu_for_nsapp"),
    QV_MAIN("plugin:menu|set_checked"),
    QV_MAIN("plugin:menu|set_enabled"),
    QV_MAIN("plugin:menu|set_icon"),
    QV_MAIN("plugin:menu|set_text"),
    QV_MAIN("plugin:menu|text"),
    QV_MAIN("plugin:opener|open_url"),
    QV_MAIN("plugin:opener|reveal_item_in_dir"),
    QV_MAIN("plugin:path|basename"),
    QV_MAIN("plugin:path|dirname"),
    QV_MAIN("plugin:path|extname"),
    QV_MAIN("plugin:path|is_absolute"),
    QV_MAIN("plugin:path|join"),
    QV_MAIN("plugin:path|normalize"),
    QV_MAIN("plugin:path|resolve"),
    QV_MAIN("plugin:path|resolve_directory"),
    QV_MAIN("plugin:process|exit"),
    QV_MAIN("plugin:process|restart"),
    QV_MAIN("plugin:resources|close"),
    QV_MAIN("plugin:tray|get_by_id"),
    QV_MAIN("plugin:tray|new"),
    QV_MAIN("plugin:tray|remove_by_id"),
    QV_MAIN("plugin:tray|set_icon"),
    QV_MAIN("plugin:tray|set_icon_as_template"),
    QV_MAIN("plugin:tray|set_icon_with_as_template"),
    QV_MAIN("plugin:tray|set_menu"),
    QV_MAIN("plugin:tray|set_show_menu_on_left_click"),
    QV_MAIN("plugin:tray|set_temp_dir_path"),
    QV_MAIN("plugin:tray|set_title"),
    QV_MAIN("plugin:tray|set_tooltip"),
    QV_MAIN("plugin:tray|set_visible"),
    QV_MAIN("plugin:updater|check"),
    QV_MAIN("plugin:updater|download"),
    QV_MAIN("plugin:updater|download_and_install"),
    QV_MAIN("plugin:updater|install"),
    QV_MAIN("plugin:webview|get_all_webviews"),
    QV_MAIN("plugin:webview|internal_toggle_devtools"),
    QV_MAIN("plugin:webview|webview_position"),
    QV_MAIN("plugin:webview|webview_size"),
    QV_MAIN("plugin:window|activity_name"),
    QV_MAIN("plugin:window|available_monitors"),
    QV_MAIN("plugin:window|current_monitor"),
    QV_MAIN("plugin:window|cursor_position"),
    QV_MAIN("plugin:window|get_all_windows"),
    QV_MAIN("plugin:window|inner_position"),
    QV_MAIN("plugin:window|inner_size"),
    QV_MAIN("plugin:window|internal_toggle_maximize"),
    QV_MAIN("plugin:window|is_always_on_top"),
    QV_MAIN("plugin:window|is_closable"),
    QV_MAIN("plugin:window|is_decorated"),
    QV_MAIN("plugin:window|is_enabled"),
    QV_MAIN("plugin:window|is_focused"),
    QV_MAIN("plugin:window|is_fullscreen"),
    QV_MAIN("plugin:window|is_maximizable"),
    QV_MAIN("plugin:window|is_maximized"),
    QV_MAIN("plugin:window|is_minimizable"),
    QV_MAIN("plugin:window|is_minimized"),
    QV_MAIN("plugin:window|is_resizable"),
    QV_MAIN("plugin:window|is_visible"),
    QV_MAIN("plugin:window|monitor_from_point"),
    QV_MAIN("plugin:window|outer_position"),
    QV_MAIN("plugin:window|outer_size"),
    QV_MAIN("plugin:window|primary_monitor"),
    QV_MAIN("plugin:window|scale_factor"),
    QV_MAIN("plugin:window|scene_identifier"),
    QV_MAIN("plugin:window|theme"),
    QV_MAIN("plugin:window|title"),
};
#undef QV_MAIN

// Strict less-than between neighbours also rules out duplicates, so find() meets at most one entry
// per name. An entry added out of order fails the build.
constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < std::size(kCommands); ++i)
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the allow-list must stay sorted by name");

// Each glob leaves the whole rest of the address open after the scheme and its separator.
// "https:/x" matches none of them, because the second slash is missing.
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr CommandAllowList kList{kCommands, kOpenerUrls};

}  // namespace

const CommandAllowList& command_allow_list() { return kList; }

const AllowedCommand* CommandAllowList::find(std::string_view name) const {
  // lower_bound relies on the same byte order that sorted_and_unique checks. Exact equality then
  // confirms the hit, since the bound may land on a longer name or simply the next one.
  auto it = std::lower_bound(commands.begin(), commands.end(), name,
                             [](const AllowedCommand& c, std::string_view n) { return c.name < n; });
  return it != commands.end() && it->name == name ? &*it : nullptr;
}

// The match covers the whole text: trailing stars are skipped at the end, and the pattern must be
// used up. For "a*b*c" on "aXbYbc", the second star first absorbs nothing, then "Y", then "Yb",
// until 'c' meets the last character.
bool glob_match(std::string_view p, std::string_view t) {
  // Greedy with one back-tracking point per '*'.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // Remember the star and the text position where it started; a later mismatch retries with
      // the star swallowing one more character.
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<std::string> check_builtin(const CommandAllowList& list, std::string_view cmd, std::string_view label,
                                         bool local_page) {
  // The checks run in a fixed order, so an unlisted name is reported as such even when the window
  // or the origin would also fail.
  const AllowedCommand* c = list.find(cmd);
  if (!c) return fmt::format("Command {} not allowed: it is not granted to any window", cmd);
  if (!glob_match(c->window_pattern, label)) return fmt::format("Command {} not allowed on window \"{}\"", cmd, label);
  if (c->local_only && !local_page) return fmt::format("Command {} not allowed for a page that is not local", cmd);
  return std::nullopt;
}

std::optional<std::string> check_opener_url(const CommandAllowList& list, std::string_view url) {
  // Schemes compare without case; the rest of the address as given.
  size_t colon = url.find(':');
  // An address with no colon, or one that starts with the colon such as ":x", has no scheme and is
  // reported as invalid.
  bool scheme_ok = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    char ch = url[i];
    // A scheme must start with a letter; digits, '+', '-' and '.' are accepted only after the
    // first character.
    scheme_ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                (i > 0 && ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.'));
  }
  // Any space, control character or DEL anywhere in the address makes it invalid, not only inside
  // the scheme.
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7F) scheme_ok = false;
  if (!scheme_ok) return fmt::format("invalid URL: {}", url);
  std::string normal(url);
  for (size_t i = 0; i < colon; ++i)
    if (normal[i] >= 'A' && normal[i] <= 'Z') normal[i] = static_cast<char>(normal[i] - 'A' + 'a');
  for (auto pattern : list.opener_urls)
    if (glob_match(pattern, normal)) return std::nullopt;
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace quorvel::context

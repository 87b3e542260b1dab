// Which of the shell's built-in commands the page may call: one entry per command, each for the
// window "main" and our own pages only, plus the URL scope of the opener. The program's own
// commands are not listed and never checked here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::context {

struct AllowedCommand {
  std::string_view name;            // "plugin:event|listen"
  std::string_view window_pattern;  // glob over the window label
  bool local_only;                  // pages from our own table only
};

struct CommandAllowList {
  std::span<const AllowedCommand> commands;       // sorted by name
  std::span<const std::string_view> opener_urls;  // globs under the scope key "url"

  const AllowedCommand* find(std::string_view name) const;
};

const CommandAllowList& command_allow_list();

// Whether `cmd` may run for a call from the window `label`, from a local page or not; the refusal
// text when it may not.
std::optional<std::string> check_builtin(const CommandAllowList& list, std::string_view cmd, std::string_view label,
                                         bool local_page);

// Whether the opener may open `url`; the refusal text when not.
std::optional<std::string> check_opener_url(const CommandAllowList& list, std::string_view url);

// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::context

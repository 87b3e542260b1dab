// Every command the page sends is one the host answers: a command of the registry, or a built-in
// the allow-list grants to the main window and the shell carries out; and the page's events are
// the host's by the same names. The page's tests run against a stub bridge that answers any name,
// so a misspelled name would pass all of them; this reads the page's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command.h"
#include "context/allow_list.h"
#include "context/context.h"
#include "lib.h"
#include "shell/builtins.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

struct PageCalls {
  std::map<std::string, std::string> names;  // command name -> a file that sends it
  std::vector<std::string> forwarded;        // "file: text" of calls that pass on a name they are given
  std::vector<std::string> unread;           // "file: text" of calls this reader cannot take apart
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The calls of invoke(...) in the page's own sources, its tests and test support left out.
PageCalls page_calls(const fs::path& src) {
  static const std::regex start(R"(\binvoke\s*[<(])");
  // The name, optional type arguments, then the first argument: a quoted literal or anything else.
  static const std::regex call(R"re(invoke\s*(?:<[^()]*?>)?\s*\(\s*(?:'([^'\n]*)'|"([^"\n]*)"|([^,)]*)))re");
  PageCalls out;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path& p = e.path();
    const std::string rel = fs::relative(p, src).generic_string();
    if (!e.is_regular_file() || (p.extension() != ".ts" && p.extension() != ".svelte")) continue;
    if (rel.starts_with("test/") || rel.ends_with(".test.ts")) continue;
    const std::string text = read_text(p);
    for (std::sregex_iterator it(text.begin(), text.end(), start), end; it != end; ++it) {
      const size_t at = size_t(it->position(0));
      const std::string where = rel + ": " + text.substr(at, text.find('\n', at) - at);
      std::smatch m;
      if (!std::regex_search(text.begin() + long(at), text.end(), m, call, std::regex_constants::match_continuous))
        out.unread.push_back(where);
      else if (m[1].matched || m[2].matched) out.names.emplace(m[1].matched ? m[1].str() : m[2].str(), rel);
      else out.forwarded.push_back(where);
    }
  }
  return out;
}

std::string without_comments(const std::string& text) {
  static const std::regex comment(R"(/\*[\s\S]*?\*/|//[^\n]*)");
  return std::regex_replace(text, comment, "");
}

// What `name` captures in a text: of each match, its first group that took part.
std::set<std::string> names_in(const std::string& text, const std::regex& name) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
    for (size_t i = 1; i < it->size(); ++i)
      if ((*it)[i].matched) {
        out.insert((*it)[i].str());
        break;
      }
  return out;
}

// The host's events as it emits them, by name.
std::set<std::string> host_events() {
  static const std::regex name(R"re(inline\s+constexpr\s+const\s+char\s*\*\s*k\w+\s*=\s*"([^"]*)")re");
  return names_in(without_comments(read_text(fs::path(QV_SOURCE_DIR) / "src/events.h")), name);
}

// The keys of the page's map of host events: the names it can listen to.
std::set<std::string> page_events() {
  const std::string text = without_comments(read_text(fs::path(QV_SOURCE_DIR) / "ui/src/lib/events.ts"));
  const std::string head = "export interface HostEvents {";
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  std::string map = text.substr(at + head.size(), text.find("\n}", at) - at - head.size());
  // Only the map's own keys: the payloads' object types go first.
  static const std::regex inner(R"(\{[^{}]*\})");
  for (std::string flat; (flat = std::regex_replace(map, inner, "")) != map;) map = flat;
  static const std::regex key(R"re((?:'([^'\n]*)'|"([^"\n]*)"|([\w$]+))\s*\??\s*:)re");
  return names_in(map, key);
}

TEST(PageCommands, EveryNameThePageSendsIsAnsweredByTheHost) {
  register_commands();
  std::set<std::string> registered;
  for (const auto& e : commands::registry().entries) registered.insert(e.name);
  const std::string window = context::WindowConfig{}.label;
  const std::set<std::string> provided = shell::Builtins::provided();

  PageCalls calls = page_calls(fs::path(QV_SOURCE_DIR) / "ui/src");
  EXPECT_TRUE(calls.unread.empty()) << ::testing::PrintToString(calls.unread);
  // Only the bridge and its declarations pass on a name; every other call names its command.
  for (const std::string& f : calls.forwarded)
    EXPECT_TRUE(f.starts_with("lib/bridge.ts: ") || f.find(".d.ts: ") != std::string::npos) << f;
  // The reader found the page's calls at all: one of each kind.
  EXPECT_TRUE(calls.names.count("settings_get_all") && calls.names.count("plugin:event|listen"));

  for (const auto& [name, file] : calls.names) {
    if (name.starts_with("plugin:")) {
      auto refusal = context::check_builtin(context::command_allow_list(), name, window, true);
      EXPECT_FALSE(refusal) << file << " sends " << name << ": " << refusal.value_or("");
      EXPECT_TRUE(provided.count(name)) << file << " sends " << name << ", which the shell does not carry out";
    } else {
      EXPECT_TRUE(registered.count(name)) << file << " sends " << name << ", which the host does not register";
    }
  }
}

// Both lists are of all events: the page's map also names the ones it does not listen to, so a
// host event it has not heard of fails here as well as a name spelled differently.
TEST(PageCommands, ThePageKnowsTheHostsEventsByTheirNames) {
  const std::set<std::string> host = host_events();
  EXPECT_TRUE(host.count("recording:started") && host.count("auth:expired")) << ::testing::PrintToString(host);
  EXPECT_EQ(page_events(), host);
}

}  // namespace
}  // namespace quorvel

/*
 * Appends command bodies to a registry, each entry holding either a spawned or an inline body with
 * the other left empty, and hands out one shared instance.
 */
#include "command.h"

namespace quorvel::commands {

void Registry::add(const char* name, Body b) { entries.push_back(Entry{name, std::move(b), nullptr}); }
void Registry::add_inline(const char* name, InlineBody b) { entries.push_back(Entry{name, nullptr, std::move(b)}); }

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace quorvel::commands

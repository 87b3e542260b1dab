// How a command body is registered, receives its arguments and answers the page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../error.h"
#include "../json.h"
#include "../shell/shell.h"
#include "../state.h"

namespace quorvel::commands {

// The arguments of one call, read in the command wording (see json::ObjectReader): a missing or
// null key is absent; a required key that is absent refuses the call with "command {cmd} missing
// required key {key}"; anything else with "invalid args `{key}` for command `{cmd}`: {reason}". A
// refusal is a plain text answer; the body does not run.
struct Args : json::ObjectReader {
  // `duplicates`: the keys sent twice, rooted at the argument object (see json::StrictDoc).
  Args(std::string cmd, const Json& args, const std::set<std::string>* duplicates = nullptr)
      : json::ObjectReader(command_args(std::move(cmd), args, duplicates)) {}
};

// A spawned command body: decode arguments, run, answer through the helpers below.
using Body = std::function<void(shell::AppHandle& app, const std::shared_ptr<AppState>& state, Args& args,
                                const shell::Reply& reply)>;
// An inline command body (answered on the delivering thread, no AppState needed).
using InlineBody = std::function<void(shell::AppHandle& app, Args& args, const shell::Reply& reply)>;

struct Registry {
  void add(const char* name, Body b);
  void add_inline(const char* name, InlineBody b);
  struct Entry {
    std::string name;
    Body spawned;
    InlineBody inline_body;
  };
  std::vector<Entry> entries;
};

// The shared registry every command module adds its bodies to (filled once, before the loop).
Registry& registry();

// Answers: a value resolves the call; an AppError rejects it with its wire form.
inline void answer(const shell::Reply& reply, Result<Json> r) {
  if (r) reply(true, std::move(*r));
  else reply(false, r.error().wire());
}
inline void answer_unit(const shell::Reply& reply, const VoidResult& r) {
  if (r) reply(true, Json(nullptr));
  else reply(false, r.error().wire());
}
// Answers the refusal when the arguments did not decode; true when the body must not run.
inline bool refused(const Args& args, const shell::Reply& reply) {
  if (args.ok()) return false;
  reply(false, Json(*args.error()));
  return true;
}

}  // namespace quorvel::commands

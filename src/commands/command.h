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

// Arguments of one call, decoded by key the way the shell's argument extraction does: a missing
// or null key is absent; a required key that is absent refuses the call with
// "command {cmd} missing required key {key}"; a wrong type with "invalid args `{key}` for command
// `{cmd}`: {reason}". A refusal is a plain text answer; the body does not run.
class Args {
 public:
  Args(std::string cmd, const Json& args, const std::set<std::string>* duplicates = nullptr)
      : cmd_(std::move(cmd)), args_(args), dups_(duplicates) {}
  // Keys sent twice, rooted at the argument object (see json::StrictDoc), or null when unknown.
  const std::set<std::string>* duplicates() const { return dups_; }

  const std::string& cmd() const { return cmd_; }
  const Json& raw() const { return args_; }
  bool refused() const { return refusal_.has_value(); }
  const std::string& refusal() const { return *refusal_; }

  std::optional<std::string> opt_string(const char* key);
  std::string req_string(const char* key);
  std::optional<bool> opt_bool(const char* key);
  bool req_bool(const char* key);
  std::optional<int64_t> opt_i64(const char* key);
  std::optional<uint32_t> opt_u32(const char* key);
  std::optional<uint64_t> opt_u64(const char* key);
  std::optional<Json> opt_value(const char* key);  // any JSON value, null counts as absent
  Json req_value(const char* key);
  std::optional<std::vector<std::string>> opt_string_list(const char* key);

  void refuse_type(const char* key, const std::string& reason);

 private:
  const Json* lookup(const char* key, bool required);
  std::string cmd_;
  const Json& args_;
  const std::set<std::string>* dups_;
  std::optional<std::string> refusal_;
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

}  // namespace quorvel::commands

// The library commands' argument decoding and their entries in the command table.
#include <fmt/format.h>

#include "library.h"

namespace quorvel::commands::library {
namespace {

// Top-level keys, decoded in the order asked. A key sent twice refuses the call where that key is
// decoded, as a strict decoder of the arguments would.
Args& once(Args& a, const char* k) {
  const auto* dups = a.duplicates();
  if (dups && dups->count(std::string("\n") + k)) a.refuse_type(k, fmt::format("duplicate field `{}`", k));
  return a;
}
std::string req_string(Args& a, const char* k) { return once(a, k).req_string(k); }
std::optional<std::string> opt_string(Args& a, const char* k) { return once(a, k).opt_string(k); }
std::optional<uint32_t> opt_u32(Args& a, const char* k) { return once(a, k).opt_u32(k); }

// Answers the refusal when decoding failed; true when the body must not run.
bool refused(Args& a, const shell::Reply& reply) {
  if (!a.refused()) return false;
  reply(false, Json(a.refusal()));
  return true;
}

std::vector<api::AskTurnIn> history_arg(Args& a) {
  std::vector<api::AskTurnIn> turns;
  Json v = once(a, "history").req_value("history");
  if (a.refused()) return turns;
  if (!v.is_array()) {
    a.refuse_type("history", fmt::format("invalid type: {}, expected a sequence", v.type_name()));
    return turns;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    json::ObjectReader r(v[i], a.duplicates(), fmt::format("/history/{}", i));
    api::AskTurnIn t;
    if (!api::decode(r, t) || !r.ok()) {
      a.refuse_type("history", r.error().value_or("invalid turn"));
      return turns;
    }
    turns.push_back(std::move(t));
  }
  return turns;
}

using Handle = shell::AppHandle;
using StatePtr = std::shared_ptr<AppState>;
using shell::Reply;

}  // namespace

void register_commands(Registry& r) {
  r.add("recordings_list", [](Handle& app, const StatePtr& state, Args& a, const Reply& reply) {
    auto limit = opt_u32(a, "limit");
    (void)opt_u32(a, "offset");  // checked, then ignored: the list always starts at the newest row
    if (refused(a, reply)) return;
    answer(reply, recordings_list(app, *state, limit));
  });
  r.add("recordings_suggestions",
        [](Handle&, const StatePtr& state, Args&, const Reply& reply) { reply(true, recordings_suggestions(*state)); });
  r.add("recording_get", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = req_string(a, "id");
    if (refused(a, reply)) return;
    answer(reply, recording_get(*state, id));
  });
  r.add("recording_delete", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto local_id = opt_string(a, "localId");
    auto remote_id = opt_string(a, "remoteId");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_delete(*state, local_id, remote_id));
  });
  r.add("recording_delete_local", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = req_string(a, "id");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_delete_local(*state, id));
  });
  r.add("recording_retry_upload", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = req_string(a, "id");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_retry_upload(*state, id));
  });
  r.add("recording_open_in_dashboard", [](Handle& app, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = req_string(a, "remoteId");
    auto t = opt_u32(a, "t");
    if (refused(a, reply)) return;
    answer_unit(reply, open_in_dashboard(app, *state, remote_id, t));
  });
  r.add("recording_summary", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = req_string(a, "remoteId");
    if (refused(a, reply)) return;
    answer(reply, recording_summary(*state, remote_id));
  });
  r.add("recording_update_summary", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = req_string(a, "remoteId");
    auto markdown = req_string(a, "contentMarkdown");
    if (refused(a, reply)) return;
    answer(reply, recording_update_summary(*state, remote_id, markdown));
  });
  r.add("recording_ask", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = req_string(a, "remoteId");
    auto question = req_string(a, "question");
    auto history = history_arg(a);
    if (refused(a, reply)) return;
    answer(reply, recording_ask(*state, remote_id, question, history));
  });
  r.add("consents_list",
        [](Handle&, const StatePtr& state, Args&, const Reply& reply) { reply(true, consents_list(*state)); });
  r.add("consents_add", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto name = req_string(a, "name");
    auto method = req_string(a, "method");
    if (refused(a, reply)) return;
    answer_unit(reply, consents_add(*state, name, method));
  });
  r.add("voice_recognition_enabled", [](Handle&, const StatePtr& state, Args&, const Reply& reply) {
    reply(true, Json(voice_recognition_enabled(*state)));
  });
}

}  // namespace quorvel::commands::library

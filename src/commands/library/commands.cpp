// The library commands' argument decoding and their entries in the command table.
#include <fmt/format.h>

#include "library.h"

namespace quorvel::commands::library {
namespace {

// Each turn reads as a record; its refusal becomes the refusal of the history argument.
std::vector<api::AskTurnIn> history_arg(Args& a) {
  std::vector<api::AskTurnIn> turns;
  // When history is absent, req_any records the refusal and an empty list comes back; the caller
  // answers that refusal.
  auto v = a.req_any("history");
  if (!v) return turns;
  if (!v->is_array()) {
    // The text follows the same "invalid type: ..., expected ..." wording as the other type
    // refusals.
    a.refuse("history", fmt::format("invalid type: {}, expected a sequence", v->type_name()));
    return turns;
  }
  for (size_t i = 0; i < v->size(); ++i) {
    // Each turn is read with the call's duplicate-key set and a "/history/{i}" pointer, so a key
    // sent twice inside turn i is checked at that place.
    json::ObjectReader r((*v)[i], a.duplicates(), fmt::format("/history/{}", i));
    api::AskTurnIn t;
    // The first turn that fails to decode, or that the reader refused, stops the loop. Its text
    // becomes the history refusal, with "invalid turn" when the reader gave none.
    if (!api::decode(r, t) || !r.ok()) {
      a.refuse("history", r.error().value_or("invalid turn"));
      return turns;
    }
    turns.push_back(std::move(t));
  }
  return turns;
}

using Handle = shell::AppHandle;
using StatePtr = std::shared_ptr<AppState>;
using shell::Reply;

// A library command refuses a key sent twice where that key is read, as a strict decoder of its
// arguments would; the other commands take the last value.
void add(Registry& r, const char* name, Body body) {
  // The body is moved into the wrapper, so each registered command owns its own copy.
  r.add(name, [body = std::move(body)](Handle& app, const StatePtr& state, Args& a, const Reply& reply) {
    a.refuse_repeated_keys();
    body(app, state, a, reply);
  });
}

}  // namespace

void register_commands(Registry& r) {
  add(r, "recordings_list", [](Handle& app, const StatePtr& state, Args& a, const Reply& reply) {
    // A limit that is not a u32 refuses here; recordings_list applies the upper cap itself.
    auto limit = a.opt_u32("limit");
    (void)a.opt_u32("offset");  // checked, then ignored: the list always starts at the newest row
    if (refused(a, reply)) return;
    answer(reply, recordings_list(app, *state, limit));
  });
  add(r, "recordings_suggestions",
      [](Handle&, const StatePtr& state, Args&, const Reply& reply) { reply(true, recordings_suggestions(*state)); });
  add(r, "recording_get", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = a.req_string("id");
    if (refused(a, reply)) return;
    answer(reply, recording_get(*state, *id));
  });
  add(r, "recording_delete", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    // Both ids are optional; recording_delete receives them as given, either one possibly missing.
    auto local_id = a.opt_string("localId");
    auto remote_id = a.opt_string("remoteId");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_delete(*state, local_id, remote_id));
  });
  add(r, "recording_delete_local", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = a.req_string("id");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_delete_local(*state, *id));
  });
  add(r, "recording_retry_upload", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto id = a.req_string("id");
    if (refused(a, reply)) return;
    answer_unit(reply, recording_retry_upload(*state, *id));
  });
  add(r, "recording_open_in_dashboard", [](Handle& app, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = a.req_string("remoteId");
    // The optional time is passed into the dashboard path, which adds it as "?t=".
    auto t = a.opt_u32("t");
    if (refused(a, reply)) return;
    answer_unit(reply, open_in_dashboard(app, *state, *remote_id, t));
  });
  add(r, "recording_summary", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = a.req_string("remoteId");
    if (refused(a, reply)) return;
    answer(reply, recording_summary(*state, *remote_id));
  });
  add(r, "recording_update_summary", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = a.req_string("remoteId");
    auto markdown = a.req_string("contentMarkdown");
    if (refused(a, reply)) return;
    answer(reply, recording_update_summary(*state, *remote_id, *markdown));
  });
  add(r, "recording_ask", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto remote_id = a.req_string("remoteId");
    auto question = a.req_string("question");
    // All three reads run first, and then one refused() check answers whatever refusal they
    // recorded.
    auto history = history_arg(a);
    if (refused(a, reply)) return;
    answer(reply, recording_ask(*state, *remote_id, *question, history));
  });
  add(r, "consents_list",
      [](Handle&, const StatePtr& state, Args&, const Reply& reply) { reply(true, consents_list(*state)); });
  add(r, "consents_add", [](Handle&, const StatePtr& state, Args& a, const Reply& reply) {
    auto name = a.req_string("name");
    auto method = a.req_string("method");
    if (refused(a, reply)) return;
    answer_unit(reply, consents_add(*state, *name, *method));
  });
  add(r, "voice_recognition_enabled", [](Handle&, const StatePtr& state, Args&, const Reply& reply) {
    // The switch is answered as a bare boolean.
    reply(true, Json(voice_recognition_enabled(*state)));
  });
}

}  // namespace quorvel::commands::library

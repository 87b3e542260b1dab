// The library commands that only talk to the server: summaries, questions, consents and the
// voice-recognition switch. Each holds AppState::api for its whole request.
#include "../../api/client.h"
#include "library.h"
#include "values.h"

namespace quorvel::commands::library {
namespace {

// Runs f on the shared client while AppState::api's lock is held, and returns whatever f returns;
// every request in this file goes through here, so two of them never overlap on the client.
template <class F>
auto with_client(AppState& state, F&& f) {
  std::lock_guard lk(state.api->mu);
  return f(*state.api->value);
}

// Takes the result by value so its two content fields can be moved into the JSON; an error is
// passed on unchanged.
Result<Json> summary_json(Result<api::SummaryOut> s) {
  if (!s) return fail(s.error());
  Json j = Json::object();
  j["contentMarkdown"] = std::move(s->content_markdown);
  j["contentStructured"] = std::move(s->content_structured);
  j["isEdited"] = s->is_edited;
  return j;
}

}  // namespace

Result<Json> recording_summary(AppState& state, const std::string& remote_id) {
  return summary_json(with_client(state, [&](const api::ApiClient& c) { return c.get_summary(remote_id); }));
}

Result<Json> recording_update_summary(AppState& state, const std::string& remote_id, const std::string& markdown) {
  return summary_json(
      with_client(state, [&](const api::ApiClient& c) { return c.update_summary(remote_id, markdown); }));
}

Result<Json> recording_ask(AppState& state, const std::string& remote_id, const std::string& question,
                           const std::vector<api::AskTurnIn>& history) {
  auto out = with_client(state, [&](const api::ApiClient& c) { return c.ask(remote_id, question, history); });
  if (!out) return fail(out.error());
  Json citations = Json::array();
  // Each citation becomes one object in the server's order; a citation without a mandant or
  // speaker gets null for that key.
  for (const auto& c : out->citations) {
    Json j = Json::object();
    j["recordingId"] = c.recording_id;
    j["recordingTitle"] = c.recording_title;
    j["mandant"] = text_or_null(c.mandant);
    j["speaker"] = text_or_null(c.speaker);
    j["start"] = c.start;
    j["end"] = c.end;
    j["quote"] = c.quote;
    citations.push_back(std::move(j));
  }
  Json j = Json::object();
  j["answer"] = out->answer;
  j["citations"] = std::move(citations);
  j["retrieved"] = out->retrieved;
  return j;
}

// A failed request gives the same empty array as having no consents, since the error is not passed
// on.
Json consents_list(AppState& state) {
  auto names = with_client(state, [](const api::ApiClient& c) { return c.list_consents(); });
  Json j = Json::array();
  if (names)
    for (auto& n : *names) j.push_back(std::move(n));
  return j;
}

VoidResult consents_add(AppState& state, const std::string& name, const std::string& method) {
  return with_client(state, [&](const api::ApiClient& c) { return c.store_consent(name, method); });
}

// False both when the server reports the switch off and when the request fails; true only for a
// successful answer with enabled set.
bool voice_recognition_enabled(AppState& state) {
  auto v = with_client(state, [](const api::ApiClient& c) { return c.voice_recognition(); });
  return v && v->enabled;
}

}  // namespace quorvel::commands::library

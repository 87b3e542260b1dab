/*
 * Builds the recordings list and the name suggestions. Local database rows and the server's
 * recordings are turned into one JSON shape, matched by remote id and sorted newest first, and a
 * server failure only falls back to local data. It also maps stored states to list statuses, reads
 * the mandant from metadata, and builds and opens a recording's dashboard address through the
 * dashboard handover.
 */
#include "library.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "../../api/client.h"
#include "../../db/recordings.h"
#include "../../events.h"
#include "../../logging.h"
#include "../../settings/store.h"
#include "../../settings/urls.h"
#include "../../time.h"
#include "../../upload/job.h"
#include "../../utf8.h"
#include "../dashboard.h"
#include "values.h"

namespace quorvel::commands::library {
namespace {

// Non-strings and values that trim to nothing give none, so a name made only of spaces is dropped.
std::optional<std::string> trimmed_name(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = utf8::trim(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// One list entry together with its sort key in milliseconds since the epoch.
struct ListItem {
  Json value;
  int64_t key = 0;
};

// `local` is the row with the same remote id, if there is one, and only its id is taken. Server
// items can always be opened and are never retried.
Json server_item(const api::RecordingResource& r, const db::RecordingRow* local) {
  Json j = Json::object();
  j["key"] = r.id;
  j["localId"] = local ? Json(local->id) : Json(nullptr);
  j["remoteId"] = r.id;
  j["title"] = text_or_null(r.title);
  j["status"] = status_for_state(r.state);
  j["rawState"] = r.state;
  j["createdAt"] = r.created_at;
  j["source"] = r.source_type;
  j["mandant"] = text_or_null(mandant_of(r.extra_metadata));
  j["audioFormat"] = r.audio.format;
  j["sizeBytes"] = r.audio.size_bytes;
  j["canOpen"] = true;
  j["canRetry"] = false;
  j["audioMissing"] = false;
  j["errorMessage"] = nullptr;
  j["consentPending"] = false;
  return j;
}

// `shown`: the row's state as every reader shows it (`shown_state`).
// `wav`: where the row's audio file is.
Json local_item(const db::RecordingRow& row, const db::StoredState& shown, const std::filesystem::path& wav) {
  std::optional<Json> metadata;
  // Metadata that fails strict parsing counts as absent, so the mandant shows as null instead of
  // failing the list.
  if (row.metadata_json)
    if (auto doc = json::parse_strict(*row.metadata_json)) metadata = std::move(doc->value);
  Json j = Json::object();
  j["key"] = row.id;
  j["localId"] = row.id;
  j["remoteId"] = text_or_null(row.remote_id);
  j["title"] = text_or_null(row.title);
  // The status comes from the shown state, so a stale "recording" row appears as failed, while
  // rawState keeps the stored text.
  j["status"] = status_for_state(shown.known());
  j["rawState"] = row.state.text();
  j["createdAt"] = timeutil::rfc3339(row.started_at, timeutil::Offset::PlusZero);
  j["source"] = "desktop";
  j["mandant"] = text_or_null(mandant_of(metadata));
  j["audioFormat"] = nullptr;
  j["sizeBytes"] = int_or_null(row.audio_size_bytes);
  // Only rows with a remote id have a dashboard page to open.
  j["canOpen"] = row.remote_id.has_value();
  j["canRetry"] = shown.is(db::RecordingState::Failed);
  // A failed row whose audio is gone has nothing to send again; it can only be deleted.
  j["audioMissing"] = shown.is(db::RecordingState::Failed) && !row.remote_id && !upload::worker::audio_present(wav);
  j["errorMessage"] = text_or_null(row.error_message);
  j["consentPending"] = row.state.is(db::RecordingState::AwaitingConsent);
  return j;
}

// Milliseconds since the epoch of a server's created_at; a text that does not parse sorts first.
int64_t server_sort_key(const std::string& created_at) {
  if (auto t = timeutil::parse_rfc3339(created_at)) return t->millis();
  logging::warn(kTarget, "recordings.sort: unparseable timestamp",
                {{"value", created_at}, {"error", "not an RFC 3339 date-time with an offset"}});
  // The largest key sorts first because the list sorts by descending key, so a garbled created_at
  // lands above every dated item.
  return std::numeric_limits<int64_t>::max();
}

}  // namespace

const char* status_for_state(std::optional<db::RecordingState> state) {
  using S = db::RecordingState;
  // A state that did not parse counts as processing.
  if (!state) return "processing";
  switch (*state) {
    case S::Recording: return "recording";
    case S::Recorded:
    case S::Encoding:
    case S::Uploading: return "uploading";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
    case S::AwaitingConsent: return "awaiting_consent";
    // Uploaded, Processing and Deleted leave the switch and fall to the processing answer below.
    case S::Uploaded:
    case S::Processing:
    case S::Deleted: break;
  }
  return "processing";
}

const char* status_for_state(std::string_view state) { return status_for_state(db::parse_state(state)); }

std::optional<std::string> mandant_of(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("mandant");
  if (it == metadata->end()) return std::nullopt;
  return trimmed_name(*it);
}

Result<std::string> dashboard_path(const std::string& remote_id, std::optional<uint32_t> t) {
  auto seg = api::path_segment(remote_id);
  if (!seg) return fail(seg.error());
  std::string path = "/app/aufnahmen/" + *seg;
  // For example, id "abc" with t 90 gives "/app/aufnahmen/abc?t=90&tab=audio"; without t only the
  // path is returned.
  if (t) path += "?t=" + std::to_string(*t) + "&tab=audio";
  return path;
}

VoidResult open_in_dashboard(shell::AppHandle& app, AppState& state, const std::string& remote_id,
                             std::optional<uint32_t> t) {
  auto s = state.settings->load_all();
  if (!s) return fail(s.error());
  auto path = dashboard_path(remote_id, t);
  if (!path) return fail(path.error());
  // The fallback is the base address without its trailing slash plus the same path the handover
  // asks for.
  const std::string fallback = settings::urls::trim_trailing_slash(s->dashboard_base_url) + *path;
  return dashboard::open_via_handover(app, state, *path, fallback, kTarget,
                                      "recording_open_in_dashboard: handover failed, falling back to direct URL");
}

Result<Json> recordings_list(shell::AppHandle& app, AppState& state, std::optional<uint32_t> limit) {
  // For example, limit 500 becomes 100 and no limit becomes 50. The same n bounds both the local
  // page and the server fetch, and the merged list is not cut back to n.
  const uint32_t n = limit ? std::min<uint32_t>(*limit, 100) : 50;
  auto rows = db::recordings::list_page(state.db, n, 0);
  if (!rows) return fail(rows.error());

  std::optional<std::vector<api::RecordingResource>> server;
  {
    std::lock_guard lk(state.api->mu);
    auto fetched = state.api->value->list_recordings(n);
    if (fetched) {
      server = std::move(*fetched);
    } else if (fetched.error().kind() == AppError::Kind::NotAuthenticated) {
      logging::warn(kTarget, "recordings.list: session expired; showing local-only");
      app.emit(events::kAuthExpired, Json(nullptr));
    } else {
      logging::warn(kTarget, "recordings.list: server fetch failed; showing local-only", {{"error", fetched.error()}});
    }
  }

  // The keys point into the rows' own strings, so `rows` must outlive the map. When two rows share
  // a remote id, emplace keeps the first.
  std::unordered_map<std::string_view, const db::RecordingRow*> by_remote_id;
  for (const auto& row : *rows)
    if (row.remote_id) by_remote_id.emplace(*row.remote_id, &row);

  std::vector<ListItem> items;
  if (server) {
    items.reserve(server->size() + rows->size());
    for (const auto& r : *server) {
      auto hit = by_remote_id.find(r.id);
      items.push_back(
          {server_item(r, hit == by_remote_id.end() ? nullptr : hit->second), server_sort_key(r.created_at)});
    }
  }
  // Without the server list every local row is shown, whether it was uploaded or not.
  for (const auto& row : *rows) {
    // With the server's list, uploaded rows appear only as the server's items.
    if (server && row.remote_id) continue;
    items.push_back({local_item(row, shown_state(state, row), db::recordings::wav_file(state.db, row.local_path)),
                     row.started_at.millis()});
  }
  // stable_sort keeps equal timestamps in insertion order, which puts server items before local
  // ones.
  std::stable_sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) { return a.key > b.key; });

  Json out = Json::array();
  for (auto& i : items) out.push_back(std::move(i.value));
  return out;
}

// Failures give empty or partial sets and never an error.
Json recordings_suggestions(AppState& state) {
  std::set<std::string> clients, attendees;
  auto to_json = [&] {
    Json j = Json::object();
    j["mandanten"] = Json::array();
    for (const auto& c : clients) j["mandanten"].push_back(c);
    j["teilnehmer"] = Json::array();
    for (const auto& a : attendees) j["teilnehmer"].push_back(a);
    return j;
  };
  Result<std::vector<api::RecordingResource>> recs = [&] {
    std::lock_guard lk(state.api->mu);
    // Only the recordings returned for a request of 100 are scanned for names.
    return state.api->value->list_recordings(100);
  }();
  // A failed fetch also skips the speaker profiles, so both arrays come back empty.
  if (!recs) {
    logging::warn(kTarget, "recordings_suggestions: server fetch failed; returning empty", {{"error", recs.error()}});
    return to_json();
  }
  for (const auto& r : *recs) {
    if (!r.extra_metadata || !r.extra_metadata->is_object()) continue;
    const Json& m = *r.extra_metadata;
    // std::set removes duplicates and orders names by bytes, which gives the distinct, sorted
    // arrays.
    if (auto c = mandant_of(m)) clients.insert(std::move(*c));
    auto a = m.find("attendees");
    if (a == m.end() || !a->is_array()) continue;
    for (const auto& e : *a)
      if (auto name = trimmed_name(e)) attendees.insert(std::move(*name));
  }
  Result<std::vector<std::string>> profiles = [&] {
    std::lock_guard lk(state.api->mu);
    return state.api->value->list_speaker_profiles();
  }();
  // A failed profile fetch is silent, and the names taken from recordings are still returned.
  if (profiles)
    for (const auto& p : *profiles)
      if (auto name = trimmed_name(Json(p))) attendees.insert(std::move(*name));
  return to_json();
}

}  // namespace quorvel::commands::library

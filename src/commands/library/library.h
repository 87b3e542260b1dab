// The recordings library's commands: the merged list, name suggestions, single rows, retry and
// deletion, the dashboard, summaries, questions, consents and the voice-recognition switch.
// Commands that only fetch optional server data never fail because of the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../api/records.h"
#include "../command.h"

#include "../../db/recordings.h"

namespace quorvel::commands::library {

// The log target the library's lines have always carried.
inline constexpr const char* kTarget = "quorvel_desktop_lib::commands::recordings";

// The list status of a local or server state: "recording", "uploading", "processing",
// "completed", "failed" or "awaiting_consent"; unknown states count as "processing".
const char* status_for_state(std::optional<db::RecordingState> state);
// The same for a state text as the server sends it.
const char* status_for_state(std::string_view state);

// The trimmed "mandant" string of a metadata object; none for anything else or a blank name.
std::optional<std::string> mandant_of(const std::optional<Json>& metadata);

// "/app/aufnahmen/{id}" with the id as one encoded path segment, plus "?t={t}&tab=audio" when a
// time is given. InvalidInput for an empty id, "." or "..".
Result<std::string> dashboard_path(const std::string& remote_id, std::optional<uint32_t> t);

// Opens one recording's dashboard page (handover first, the plain address as fallback).
VoidResult open_in_dashboard(shell::AppHandle& app, AppState& state, const std::string& remote_id,
                             std::optional<uint32_t> t);

// Local rows merged with the server's list, newest first. Only a database failure is an error;
// a refused session emits `events::kAuthExpired` and lists the local rows alone.
Result<Json> recordings_list(shell::AppHandle& app, AppState& state, std::optional<uint32_t> limit);
// {"mandanten": [...], "teilnehmer": [...]}: distinct trimmed names in byte order.
Json recordings_suggestions(AppState& state);

// A row in "recording" whose recording runs now. One left by a program that ended while it
// recorded is not: it can be deleted, is listed as failed, and its retry repairs it first.
bool recording_in_progress(AppState& state, const db::RecordingRow& row);
// The state every reader shows a row in (the list, `recording_get`, the tray's recent list): the
// stored one, except "failed" for a row left in "recording" by a program that ended meanwhile.
db::StoredState shown_state(AppState& state, const db::RecordingRow& row);

// One row with every column; tombstones included. "localPath" is where its file is now.
Result<Json> recording_get(AppState& state, const std::string& id);
// Server copy first (a 404 counts as done), then the local files and the row's tombstone.
VoidResult recording_delete(AppState& state, const std::optional<std::string>& local_id,
                            const std::optional<std::string>& remote_id);
VoidResult recording_delete_local(AppState& state, const std::string& id);
// Back to the upload road: "recorded" and queued with a confirmed consent, else "awaiting_consent".
VoidResult recording_retry_upload(AppState& state, const std::string& id);

Result<Json> recording_summary(AppState& state, const std::string& remote_id);
Result<Json> recording_update_summary(AppState& state, const std::string& remote_id, const std::string& markdown);
Result<Json> recording_ask(AppState& state, const std::string& remote_id, const std::string& question,
                           const std::vector<api::AskTurnIn>& history);
Json consents_list(AppState& state);
VoidResult consents_add(AppState& state, const std::string& name, const std::string& method);
bool voice_recognition_enabled(AppState& state);

void register_commands(Registry& r);

}  // namespace quorvel::commands::library

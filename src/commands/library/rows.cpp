// The library commands that act on one local row: read it, retry its upload, delete it.
#include "../../api/client.h"
#include "../../audio/slot.h"
#include "../../db/recordings.h"
#include "../../localfiles.h"
#include "../../startup.h"
#include "../../time.h"
#include "../../upload/job.h"
#include "../../upload/queue.h"
#include "library.h"
#include "values.h"

namespace quorvel::commands::library {
namespace {

AppError not_found(const std::string& id) { return AppError::internal("recording not found: " + id); }
AppError still_recording(const std::string& id) {
  return AppError::invalid_input("recording still in progress: " + id);
}

// A recording still being written is neither uploaded nor deleted under its recorder: its file is
// open and its stop has yet to finish the row.
std::optional<AppError> refused_while_recording(AppState& state, const std::optional<db::RecordingRow>& row,
                                                const std::string& id) {
  if (row && recording_in_progress(state, *row)) return still_recording(id);
  return std::nullopt;
}

// A guarded state write that found a tombstone: deleted meanwhile, so gone for the page.
VoidResult live(const Result<bool>& written, const std::string& id) {
  if (!written) return fail(written.error());
  if (!*written) return fail(not_found(id));
  return {};
}

std::string z_time(const timeutil::Instant& t) { return timeutil::rfc3339(t, timeutil::Offset::Z); }

Result<db::RecordingRow> existing_row(AppState& state, const std::string& id) {
  auto row = db::recordings::get(state.db, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  return std::move(**row);
}

// Tombstones the row (also when there is none), then removes its audio files: a failed update
// leaves the recording whole, and files left by a crash in between are swept at the next start.
// A file that cannot be removed now stays named by the tombstone until a start removes it; the
// caller is told, as the recording is gone from the list but not yet from the disk.
VoidResult delete_locally(AppState& state, const std::string& id, const std::optional<db::RecordingRow>& row) {
  if (auto t = db::recordings::mark_deleted(state.db, id); !t) return t;
  // A job that waits to send it again ends now, not after its wait.
  if (state.upload_queue) state.upload_queue->cancels()->cancel(id);
  std::vector<std::filesystem::path> left;
  if (row)
    (void)localfiles::remove_recording_files(db::recordings::wav_file(state.db, row->local_path).string(), &left);
  if (!left.empty())
    return fail(
        AppError::io("Die Aufnahme wurde gelöscht, aber ihre Audiodatei konnte nicht entfernt werden. Sie wird beim "
                     "nächsten Start entfernt."));
  return {};
}

}  // namespace

bool recording_in_progress(AppState& state, const db::RecordingRow& row) {
  if (!row.state.is(db::RecordingState::Recording)) return false;
  if (!state.recording) return false;
  // A start stores its row and fills the slot under one hold of this lock, and a stop finishes the
  // row before it lets go; ids are never reused, so a row found here without its recording was
  // left by a program that ended while it recorded.
  std::lock_guard lk(state.recording->mu);
  return state.recording->active && state.recording->active->recorder->id() == row.id;
}

db::StoredState shown_state(AppState& state, const db::RecordingRow& row) {
  if (row.state.is(db::RecordingState::Recording) && !recording_in_progress(state, row))
    return db::StoredState(db::state_text(db::RecordingState::Failed));
  return row.state;
}

Result<Json> recording_get(AppState& state, const std::string& id) {
  auto row = existing_row(state, id);
  if (!row) return fail(row.error());
  Json j = Json::object();
  j["id"] = row->id;
  j["remoteId"] = text_or_null(row->remote_id);
  j["title"] = text_or_null(row->title);
  j["startedAt"] = z_time(row->started_at);
  j["endedAt"] = row->ended_at ? Json(z_time(*row->ended_at)) : Json(nullptr);
  j["durationSeconds"] = int_or_null(row->duration_seconds);
  j["localPath"] = db::recordings::wav_file(state.db, row->local_path).string();
  j["state"] = shown_state(state, *row).text();
  j["errorMessage"] = text_or_null(row->error_message);
  j["uploadProgressPercent"] = row->upload_progress_percent;
  j["audioSizeBytes"] = int_or_null(row->audio_size_bytes);
  j["metadataJson"] = text_or_null(row->metadata_json);
  j["createdAt"] = z_time(row->created_at);
  j["updatedAt"] = z_time(row->updated_at);
  return j;
}

VoidResult recording_delete(AppState& state, const std::optional<std::string>& local_id,
                            const std::optional<std::string>& remote_id) {
  // The local row is read first, so that refusing a running recording leaves the server copy too.
  std::optional<db::RecordingRow> row;
  if (local_id) {
    auto read = db::recordings::get(state.db, *local_id);
    if (!read) return fail(read.error());
    row = std::move(*read);
    if (auto refused = refused_while_recording(state, row, *local_id)) return fail(*refused);
  }
  if (remote_id) {
    VoidResult server;
    {
      std::lock_guard lk(state.api->mu);
      server = state.api->value->delete_recording(*remote_id);
    }
    // Already gone at the server counts as deleted there; decided on the status received.
    const bool done = server || server.error().http_status() == 404;
    if (!done) return server;
  }
  if (!local_id) return {};
  return delete_locally(state, *local_id, row);
}

VoidResult recording_delete_local(AppState& state, const std::string& id) {
  auto row = existing_row(state, id);
  if (!row) return fail(row.error());
  if (auto refused = refused_while_recording(state, *row, id)) return fail(*refused);
  return delete_locally(state, id, *row);
}

VoidResult recording_retry_upload(AppState& state, const std::string& id) {
  auto row = existing_row(state, id);
  if (!row) return fail(row.error());
  if (auto known = row->state.known()) {
    using S = db::RecordingState;
    switch (*known) {
      case S::Completed: return {};
      case S::Recording: {
        if (recording_in_progress(state, *row)) return fail(still_recording(id));
        // Left by a program that ended while it recorded: what the next start would do, now.
        const Recovery r = recover_recording(state.db, *row);
        if (r.outcome == Recovery::Discarded) return fail(not_found(id));
        if (r.outcome != Recovery::Recorded) return fail(*r.error);
        break;
      }
      case S::Deleted: return fail(not_found(id));
      case S::Recorded:
      case S::AwaitingConsent:
      case S::Encoding:
      case S::Uploading:
      case S::Uploaded:
      case S::Processing:
      case S::Failed: break;
    }
  }
  // Without its audio there is nothing to send: the row stays failed, with the reason why.
  if (!row->remote_id && !upload::worker::audio_present(db::recordings::wav_file(state.db, row->local_path))) {
    if (!row->state.is(db::RecordingState::Failed))
      (void)db::recordings::mark_failed(state.db, id, upload::kAudioGoneText);
    return fail(AppError::invalid_input(upload::kAudioGoneText));
  }
  if (!db::RecordingRow::consent_confirmed(row->metadata_json))
    return live(db::recordings::set_state(state.db, id, db::RecordingState::AwaitingConsent), id);
  if (auto s = live(db::recordings::set_state(state.db, id, db::RecordingState::Recorded), id); !s) return s;
  return upload::queue_recording(state.upload_queue, id);
}

}  // namespace quorvel::commands::library

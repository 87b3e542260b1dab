// The table `recordings`: its row type, its states and every statement the program runs on it.
// Each function runs fixed SQL with positional parameters on a pooled connection; failures are
// DatabaseError with SQLite's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.h"
#include "../time.h"
#include "pool.h"

namespace quorvel::db {

enum class RecordingState {
  Recording,
  Recorded,
  AwaitingConsent,
  Encoding,
  Uploading,
  Uploaded,
  Processing,
  Completed,
  Failed,
  Deleted,
};

// "recording", "recorded", "awaiting_consent", ...: the text stored for the state.
const char* state_text(RecordingState s);
// The state a stored text names, compared exactly; none for any other text.
std::optional<RecordingState> parse_state(std::string_view text);

// A row's state as read: the stored text and, when it names one, the state. Decisions switch over
// `known()`; the text goes to the page and the log unchanged, so a text this build does not know
// still shows as stored.
class StoredState {
 public:
  StoredState() = default;
  explicit StoredState(std::string text) : text_(std::move(text)), known_(parse_state(text_)) {}

  const std::string& text() const { return text_; }
  std::optional<RecordingState> known() const { return known_; }
  bool is(RecordingState s) const { return known_ == s; }

 private:
  std::string text_;
  std::optional<RecordingState> known_;
};

struct RecordingRow {
  std::string id;
  std::optional<std::string> remote_id;
  std::optional<std::string> title;
  timeutil::Instant started_at;
  std::optional<timeutil::Instant> ended_at;
  std::optional<int64_t> duration_seconds;
  std::string local_path;
  StoredState state;
  std::optional<std::string> error_message;
  int64_t upload_progress_percent = 0;
  std::optional<int64_t> audio_size_bytes;
  std::optional<std::string> metadata_json;
  timeutil::Instant created_at;
  timeutil::Instant updated_at;

  // True only for a JSON object whose "consent" object has "status" exactly "confirmed".
  static bool consent_confirmed(const std::optional<std::string>& metadata_json);
};

// Decodes one "SELECT *" row by column name.
Result<RecordingRow> decode_row(const Row& row);
// A stored timestamp: RFC 3339 or SQLite text, INTEGER Unix seconds, REAL Julian day.
Result<timeutil::Instant> decode_timestamp(const Value& v, std::string_view column);

namespace recordings {

using PoolRef = const std::shared_ptr<Pool>&;

// Every write to one row leaves a row in "deleted" untouched, in the same statement, so that nothing
// brings a deleted recording's data or state back; each is true when a live row was changed. Only
// the tombstoning itself, the sign-out wipe and the purge touch tombstones.

Result<std::optional<RecordingRow>> get(PoolRef pool, const std::string& id);
Result<bool> set_state(PoolRef pool, const std::string& id, RecordingState state);
// Tombstone: content erased, remote_id and times kept.
VoidResult mark_deleted(PoolRef pool, const std::string& id);
Result<bool> update_metadata(PoolRef pool, const std::string& id, const std::optional<std::string>& title,
                             const std::optional<std::string>& metadata_json);
// local_path of every row not "deleted", empty texts left out; no defined order.
Result<std::vector<std::string>> list_local_paths(PoolRef pool);
// The WAV file a row's local_path names: its file name in the folder "recordings" beside this
// database, which is the data folder in use. A folder moved or restored elsewhere keeps rows with
// the old absolute paths, so every open, upload, listing and deletion of a row's file goes through
// here. Empty for a tombstone's empty path (and for a path that names no file).
std::filesystem::path wav_file(PoolRef pool, std::string_view local_path);
// Puts "failed"/"auth_expired" rows without remote id back to "recorded"; returns the ids it put back.
Result<std::vector<std::string>> requeue_auth_stranded(PoolRef pool);
Result<bool> mark_failed(PoolRef pool, const std::string& id, const std::string& message);
// Why a row still on the upload road is being retried (none: it no longer is), kept in
// error_message; a failed row keeps its own reason.
Result<bool> set_retry_reason(PoolRef pool, const std::string& id, const std::optional<std::string>& reason);

// The other statements on the table, for the modules that run them.
// start_time: RFC 3339 text.
VoidResult insert(PoolRef pool, const std::string& id, const std::optional<std::string>& title,
                  const std::string& local_path, const std::string& started_at,
                  const std::optional<std::string>& metadata_json);
Result<bool> mark_recorded(PoolRef pool, const std::string& id, const std::string& ended_at, int64_t duration_seconds,
                           int64_t audio_size_bytes);
// A recording a crash ended, set "recorded" with what its repaired file holds (no end time).
Result<bool> mark_recovered(PoolRef pool, const std::string& id, int64_t duration_seconds, int64_t audio_size_bytes);
Result<std::vector<RecordingRow>> list_recent(PoolRef pool, int64_t limit);
Result<std::vector<RecordingRow>> list_page(PoolRef pool, int64_t limit, int64_t offset);
// Sign-out wipe: tombstones every row, then deletes all rows.
VoidResult wipe_all(PoolRef pool);
// Its two steps, for a wipe with work in between; each returns the number of rows.
Result<uint64_t> tombstone_all(PoolRef pool);
Result<uint64_t> delete_all(PoolRef pool);
// Number of rows moved from "failed" with CONSENT_REQUIRED to "awaiting_consent".
Result<uint64_t> normalize_consent_failures(PoolRef pool);
Result<std::vector<RecordingRow>> list_in_recording_state(PoolRef pool);
// Ids of the tombstones: their files were deleted on purpose.
Result<std::vector<std::string>> list_deleted_ids(PoolRef pool);
// A row for a recording's WAV file that no row named (its database was lost or replaced), held
// for the consent like any stopped recording without one; its sizes are what the file holds.
VoidResult insert_found(PoolRef pool, const std::string& id, const std::string& local_path,
                        const std::string& started_at, std::optional<int64_t> duration_seconds,
                        std::optional<int64_t> audio_size_bytes);
// modifier: "-{days} days". The one rule of what pruning may take: old "completed" rows without a
// remote id. A "failed" one may be the only copy; over a row the server holds, the delete-after-upload
// setting decides.
Result<std::vector<RecordingRow>> list_prunable(PoolRef pool, const std::string& modifier);
// Tombstones older than the modifier, except those of the ids in `kept`.
Result<uint64_t> purge_tombstones(PoolRef pool, const std::string& modifier, const std::vector<std::string>& kept = {});
Result<std::vector<RecordingRow>> list_uploadable(PoolRef pool);
Result<bool> set_remote_id(PoolRef pool, const std::string& id, const std::string& remote_id);

}  // namespace recordings
}  // namespace quorvel::db

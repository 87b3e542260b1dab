/*
 * Decodes rows of the recordings table into RecordingRow values and runs every statement on that
 * table through the pool. The column readers in the anonymous namespace look a column up by name,
 * check its stored type and turn a mismatch into an error naming the column. decode_row chains
 * them over each column of a "SELECT *" row, and decode_rows and text_column apply a reader to a
 * whole fetch result, stopping at the first bad row. Writes go through Pool::execute, whose
 * changed-row count becomes a bool through changed or is dropped through unit. The single-row
 * updates other than mark_deleted skip rows in 'deleted'.
 */
#include "recordings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::db {
namespace {

// Names the stored type for mismatch messages; Null, and any value outside the enum, reach the
// return after the switch.
const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Integer: return "INTEGER";
    case Value::Type::Real: return "REAL";
    case Value::Type::Text: return "TEXT";
    case Value::Type::Blob: return "BLOB";
    case Value::Type::Null: break;
  }
  return "NULL";
}

// Built with from_db_error, so a decode failure is the same kind of error as a failed statement.
AppError column_error(std::string_view column, const std::string& why) {
  return AppError::from_db_error(fmt::format("error occurred while decoding column \"{}\": {}", column, why));
}

// A missing column is an error, not a null, so decoding fails on a SELECT that leaves out a column
// the reader asks for.
Result<const Value*> column(const Row& row, std::string_view name) {
  const Value* v = row.get(name);
  if (!v) return fail(AppError::from_db_error(fmt::format("no column found for name: {}", name)));
  return v;
}

// Only TEXT passes; a NULL fails as "expected TEXT, found NULL", so non-null text columns must
// never be stored as NULL.
Result<std::string> text_col(const Row& row, std::string_view name) {
  auto v = column(row, name);
  if (!v) return fail(v.error());
  if ((*v)->type != Value::Type::Text)
    return fail(column_error(name, fmt::format("mismatched types; expected TEXT, found {}", type_name((*v)->type))));
  return (*v)->s;
}

// NULL gives an empty optional; INTEGER, REAL or BLOB still fail.
Result<std::optional<std::string>> opt_text_col(const Row& row, std::string_view name) {
  auto v = column(row, name);
  if (!v) return fail(v.error());
  if ((*v)->type == Value::Type::Null) return std::optional<std::string>();
  if ((*v)->type != Value::Type::Text)
    return fail(column_error(name, fmt::format("mismatched types; expected TEXT, found {}", type_name((*v)->type))));
  return std::optional<std::string>((*v)->s);
}

// With nullable false, NULL fails like any other non-INTEGER, so the result always holds a value;
// decode_row relies on this when it unwraps with **.
Result<std::optional<int64_t>> opt_int_col(const Row& row, std::string_view name, bool nullable) {
  auto v = column(row, name);
  if (!v) return fail(v.error());
  if (nullable && (*v)->type == Value::Type::Null) return std::optional<int64_t>();
  if ((*v)->type != Value::Type::Integer)
    return fail(column_error(name, fmt::format("mismatched types; expected INTEGER, found {}", type_name((*v)->type))));
  return std::optional<int64_t>((*v)->i);
}

// With nullable false, a NULL goes on to decode_timestamp and fails there as an invalid timestamp,
// so the result is never empty.
Result<std::optional<timeutil::Instant>> opt_time_col(const Row& row, std::string_view name, bool nullable) {
  auto v = column(row, name);
  if (!v) return fail(v.error());
  if (nullable && (*v)->type == Value::Type::Null) return std::optional<timeutil::Instant>();
  auto t = decode_timestamp(**v, name);
  if (!t) return fail(t.error());
  return std::optional<timeutil::Instant>(*t);
}

// Takes the fetch result itself so callers can pass pool->fetch_all straight in; one undecodable
// row fails the whole list, and no partial list is returned.
Result<std::vector<RecordingRow>> decode_rows(Result<std::vector<Row>> rows) {
  if (!rows) return fail(rows.error());
  std::vector<RecordingRow> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto d = decode_row(r);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// One text column of every row, in the order read.
Result<std::vector<std::string>> text_column(Result<std::vector<Row>> rows, std::string_view name) {
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto t = text_col(r, name);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Drops the changed-row count, keeping only the error.
VoidResult unit(Result<uint64_t> r) {
  if (!r) return fail(r.error());
  return {};
}

// True when at least one row changed; with the "state <> 'deleted'" clauses, false means no such
// id or a tombstone.
Result<bool> changed(Result<uint64_t> r) {
  if (!r) return fail(r.error());
  return *r > 0;
}

}  // namespace

// The empty text for a value past the last enumerator is what ends the walk in parse_state.
const char* state_text(RecordingState s) {
  switch (s) {
    case RecordingState::Recording: return "recording";
    case RecordingState::Recorded: return "recorded";
    case RecordingState::AwaitingConsent: return "awaiting_consent";
    case RecordingState::Encoding: return "encoding";
    case RecordingState::Uploading: return "uploading";
    case RecordingState::Uploaded: return "uploaded";
    case RecordingState::Processing: return "processing";
    case RecordingState::Completed: return "completed";
    case RecordingState::Failed: return "failed";
    case RecordingState::Deleted: return "deleted";
  }
  return "";  // past the last state
}

// Comparison is exact and case-sensitive: "failed" matches at i = 8, while "Failed" runs on to i =
// 10, where state_text gives "" and the result is none.
std::optional<RecordingState> parse_state(std::string_view text) {
  // The states count up from 0 without gaps, so the walk ends at the first number without a text.
  for (int i = 0;; ++i) {
    const std::string_view t = state_text(RecordingState(i));
    if (t.empty()) return std::nullopt;
    if (text == t) return RecordingState(i);
  }
}

// TEXT goes through parse_sqlite_text, INTEGER is taken as whole seconds with a zero fraction,
// REAL as a Julian day; unparsable TEXT or REAL, NULL and BLOB all fall through to the error,
// which quotes the stored value.
Result<timeutil::Instant> decode_timestamp(const Value& v, std::string_view name) {
  switch (v.type) {
    case Value::Type::Text:
      if (auto t = timeutil::parse_sqlite_text(v.s)) return *t;
      break;
    case Value::Type::Integer: return timeutil::Instant{v.i, 0};
    case Value::Type::Real:
      if (auto t = timeutil::from_julian_day(v.d)) return *t;
      break;
    default: break;
  }
  return fail(column_error(name, fmt::format("invalid timestamp: {}", v.describe())));
}

// Columns are read by name, so their order in the table does not matter; QV_TRY returns the first
// error and leaves r half filled but unused.
Result<RecordingRow> decode_row(const Row& row) {
  RecordingRow r;
#define QV_TRY(dst, expr)           \
  {                                 \
    auto x = (expr);                \
    if (!x) return fail(x.error()); \
    dst = std::move(*x);            \
  }
  QV_TRY(r.id, text_col(row, "id"));
  QV_TRY(r.remote_id, opt_text_col(row, "remote_id"));
  QV_TRY(r.title, opt_text_col(row, "title"));
  {
    // Read as non-nullable, so the optional is always set and ** is valid.
    auto t = opt_time_col(row, "started_at", false);
    if (!t) return fail(t.error());
    r.started_at = **t;
  }
  QV_TRY(r.ended_at, opt_time_col(row, "ended_at", true));
  QV_TRY(r.duration_seconds, opt_int_col(row, "duration_seconds", true));
  QV_TRY(r.local_path, text_col(row, "local_path"));
  {
    auto s = text_col(row, "state");
    if (!s) return fail(s.error());
    // Kept as StoredState, so a state text this build does not know still decodes instead of
    // failing the row.
    r.state = StoredState(std::move(*s));
  }
  QV_TRY(r.error_message, opt_text_col(row, "error_message"));
  {
    // A NULL progress fails the row rather than reading as 0.
    auto p = opt_int_col(row, "upload_progress_percent", false);
    if (!p) return fail(p.error());
    r.upload_progress_percent = **p;
  }
  QV_TRY(r.audio_size_bytes, opt_int_col(row, "audio_size_bytes", true));
  QV_TRY(r.metadata_json, opt_text_col(row, "metadata_json"));
  {
    auto c = opt_time_col(row, "created_at", false);
    if (!c) return fail(c.error());
    r.created_at = **c;
    auto u = opt_time_col(row, "updated_at", false);
    if (!u) return fail(u.error());
    r.updated_at = **u;
  }
#undef QV_TRY
  return r;
}

// Parsed with exceptions off, so malformed JSON gives a discarded value and false instead of
// throwing; a non-object at either level, or a non-string status, also gives false.
bool RecordingRow::consent_confirmed(const std::optional<std::string>& metadata_json) {
  if (!metadata_json) return false;
  auto j = nlohmann::json::parse(*metadata_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto c = j.find("consent");
  if (c == j.end() || !c->is_object()) return false;
  auto s = c->find("status");
  return s != c->end() && s->is_string() && s->get_ref<const std::string&>() == "confirmed";
}

namespace recordings {

// Only the first row is decoded; no row gives an empty optional, not an error.
Result<std::optional<RecordingRow>> get(PoolRef pool, const std::string& id) {
  auto rows = pool->fetch_all("SELECT * FROM recordings WHERE id = ?1", {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<RecordingRow>();
  auto r = decode_row(rows->front());
  if (!r) return fail(r.error());
  return std::optional<RecordingRow>(std::move(*r));
}

// Stores state_text(state), so the stored text always comes from the same table parse_state reads
// back.
Result<bool> set_state(PoolRef pool, const std::string& id, RecordingState state) {
  return changed(pool->execute(
      "UPDATE recordings SET state = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
      {std::string(state_text(state)), id}));
}

// No state condition here, so repeating it on a tombstone blanks it again and moves updated_at.
// local_path becomes '' rather than NULL because text_col rejects NULL, and list_local_paths and
// wav_file treat '' as no file.
VoidResult mark_deleted(PoolRef pool, const std::string& id) {
  return unit(
      pool->execute("UPDATE recordings SET state = 'deleted', title = NULL, metadata_json = NULL, local_path = '', "
                    "error_message = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                    {id}));
}

// An absent value binds NULL.
static Param opt(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// Both columns are overwritten: a nullopt clears the stored value rather than keeping it.
Result<bool> update_metadata(PoolRef pool, const std::string& id, const std::optional<std::string>& title,
                             const std::optional<std::string>& metadata_json) {
  return changed(
      pool->execute("UPDATE recordings SET title = ?1, metadata_json = ?2, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?3 AND state <> 'deleted'",
                    {opt(title), opt(metadata_json), id}));
}

// No ORDER BY, so the order is whatever SQLite returns.
Result<std::vector<std::string>> list_local_paths(PoolRef pool) {
  auto paths = text_column(pool->fetch_all("SELECT local_path FROM recordings WHERE state <> 'deleted'"), "local_path");
  if (!paths) return fail(paths.error());
  std::erase(*paths, std::string());
  return paths;
}

// filename() keeps only the last component, so "/old/home/recordings/a.wav" becomes "<database
// folder>/recordings/a.wav". A path ending in a separator has an empty file name and gives an
// empty path.
std::filesystem::path wav_file(PoolRef pool, std::string_view local_path) {
  const std::filesystem::path name = std::filesystem::path(local_path).filename();
  // Never a path outside the folder, whatever the stored text holds.
  if (name.empty() || name == "." || name == "..") return {};
  return pool->path().parent_path() / "recordings" / name;
}

// Selects first and then updates each id on its own; only ids whose update changed a row are
// returned, and an error partway returns the error after earlier rows were already put back.
Result<std::vector<std::string>> requeue_auth_stranded(PoolRef pool) {
  auto ids = text_column(
      pool->fetch_all(
          "SELECT id FROM recordings WHERE state = 'failed' AND remote_id IS NULL AND error_message = 'auth_expired'"),
      "id");
  if (!ids) return fail(ids.error());
  std::vector<std::string> requeued;
  for (const std::string& id : *ids) {
    auto u = changed(
        pool->execute("UPDATE recordings SET state = 'recorded', error_message = NULL, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ?1 AND state <> 'deleted'",
                      {id}));
    if (!u) return fail(u.error());
    if (*u) requeued.push_back(id);
  }
  return requeued;
}

Result<bool> mark_failed(PoolRef pool, const std::string& id, const std::string& message) {
  return changed(
      pool->execute("UPDATE recordings SET state = 'failed', error_message = ?1, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?2 AND state <> 'deleted'",
                    {message, id}));
}

// Leaves failed rows out, so their own error_message stays.
Result<bool> set_retry_reason(PoolRef pool, const std::string& id, const std::optional<std::string>& reason) {
  return changed(
      pool->execute("UPDATE recordings SET error_message = ?1, updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?2 AND state NOT IN ('deleted', 'failed')",
                    {opt(reason), id}));
}

// Every new row starts in "recording"; started_at is stored as the text given.
VoidResult insert(PoolRef pool, const std::string& id, const std::optional<std::string>& title,
                  const std::string& local_path, const std::string& started_at,
                  const std::optional<std::string>& metadata_json) {
  return unit(
      pool->execute("INSERT INTO recordings (id, title, local_path, started_at, state, metadata_json) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {id, opt(title), local_path, started_at, std::string(state_text(RecordingState::Recording)),
                     opt(metadata_json)}));
}

Result<bool> mark_recorded(PoolRef pool, const std::string& id, const std::string& ended_at, int64_t duration_seconds,
                           int64_t audio_size_bytes) {
  return changed(pool->execute(
      "UPDATE recordings SET state = 'recorded', ended_at = ?1, duration_seconds = ?2, audio_size_bytes = ?3, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?4 AND state <> 'deleted'",
      {ended_at, duration_seconds, audio_size_bytes, id}));
}

// Leaves ended_at as it was, unlike mark_recorded.
Result<bool> mark_recovered(PoolRef pool, const std::string& id, int64_t duration_seconds, int64_t audio_size_bytes) {
  return changed(
      pool->execute("UPDATE recordings SET state = 'recorded', duration_seconds = ?1, audio_size_bytes = ?2, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?3 AND state <> 'deleted'",
                    {duration_seconds, audio_size_bytes, id}));
}

// Newest first by started_at.
Result<std::vector<RecordingRow>> list_recent(PoolRef pool, int64_t limit) {
  return decode_rows(
      pool->fetch_all("SELECT * FROM recordings WHERE state <> 'deleted' ORDER BY started_at DESC LIMIT ?1", {limit}));
}

// Same order as list_recent, so consecutive offsets page through it.
Result<std::vector<RecordingRow>> list_page(PoolRef pool, int64_t limit, int64_t offset) {
  return decode_rows(
      pool->fetch_all("SELECT * FROM recordings WHERE state <> 'deleted' ORDER BY started_at DESC LIMIT ?1 OFFSET ?2",
                      {limit, offset}));
}

// The count leaves out rows already in 'deleted'.
Result<uint64_t> tombstone_all(PoolRef pool) {
  return pool->execute(
      "UPDATE recordings SET state = 'deleted', title = NULL, metadata_json = NULL, local_path = '', "
      "error_message = NULL, updated_at = CURRENT_TIMESTAMP WHERE state <> 'deleted'");
}

// Removes tombstones too.
Result<uint64_t> delete_all(PoolRef pool) { return pool->execute("DELETE FROM recordings"); }

// If tombstoning fails, the delete is not run.
VoidResult wipe_all(PoolRef pool) {
  if (auto r = tombstone_all(pool); !r) return fail(r.error());
  return unit(delete_all(pool));
}

// LIKE matches the marker anywhere in the message; updated_at is left unchanged.
Result<uint64_t> normalize_consent_failures(PoolRef pool) {
  return pool->execute(
      "UPDATE recordings SET state = 'awaiting_consent', error_message = NULL "
      "WHERE state = 'failed' AND error_message LIKE '%CONSENT_REQUIRED%'");
}

// Oldest first.
Result<std::vector<RecordingRow>> list_in_recording_state(PoolRef pool) {
  return decode_rows(pool->fetch_all("SELECT * FROM recordings WHERE state = 'recording' ORDER BY started_at ASC"));
}

Result<std::vector<std::string>> list_deleted_ids(PoolRef pool) {
  return text_column(pool->fetch_all("SELECT id FROM recordings WHERE state = 'deleted'"), "id");
}

// Starts in "awaiting_consent"; a size not known binds NULL.
VoidResult insert_found(PoolRef pool, const std::string& id, const std::string& local_path,
                        const std::string& started_at, std::optional<int64_t> duration_seconds,
                        std::optional<int64_t> audio_size_bytes) {
  auto opt_int = [](std::optional<int64_t> v) -> Param {
    if (v) return *v;
    return nullptr;
  };
  return unit(
      pool->execute("INSERT INTO recordings (id, local_path, started_at, state, duration_seconds, audio_size_bytes) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {id, local_path, started_at, std::string(state_text(RecordingState::AwaitingConsent)),
                     opt_int(duration_seconds), opt_int(audio_size_bytes)}));
}

// The modifier goes to datetime('now', ?1): "-30 days" gives the moment 30 days before now, and
// only rows that started before it are listed.
Result<std::vector<RecordingRow>> list_prunable(PoolRef pool, const std::string& modifier) {
  return decode_rows(
      pool->fetch_all("SELECT * FROM recordings WHERE remote_id IS NULL AND state = 'completed' "
                      "AND started_at < datetime('now', ?1)",
                      {modifier}));
}

// kept is sent as one JSON array, e.g. {"a","b"} becomes ["a","b"], which json_each unrolls; an
// empty list gives "[]" and excludes nothing. Invalid UTF-8 is replaced instead of throwing.
Result<uint64_t> purge_tombstones(PoolRef pool, const std::string& modifier, const std::vector<std::string>& kept) {
  return pool->execute(
      "DELETE FROM recordings WHERE state = 'deleted' AND updated_at < datetime('now', ?1) "
      "AND id NOT IN (SELECT value FROM json_each(?2))",
      {modifier, nlohmann::json(kept).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

// The states on the upload road, oldest first; "awaiting_consent" and "failed" are left out.
Result<std::vector<RecordingRow>> list_uploadable(PoolRef pool) {
  return decode_rows(pool->fetch_all(
      "SELECT * FROM recordings WHERE state IN ('recorded','encoding','uploading','uploaded','processing') "
      "ORDER BY started_at ASC"));
}

Result<bool> set_remote_id(PoolRef pool, const std::string& id, const std::string& remote_id) {
  return changed(pool->execute(
      "UPDATE recordings SET remote_id = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
      {remote_id, id}));
}

}  // namespace recordings
}  // namespace quorvel::db

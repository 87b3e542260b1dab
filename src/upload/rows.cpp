/*
 * The upload job's writes on `recordings`, each one UPDATE that skips rows in state 'deleted'.
 * `changed` turns the count of affected rows into whether a live row was written, and passes
 * database errors on unchanged.
 */
#include "upload/rows.h"

namespace quorvel::upload::rows {
namespace {

// Zero affected rows, from an unknown id or a deleted row, gives false rather than an error.
Result<bool> changed(Result<uint64_t> r) {
  if (!r) return fail(r.error());
  return *r > 0;
}

}  // namespace

Result<bool> set_state(PoolRef pool, const std::string& id, db::RecordingState state) {
  return changed(pool->execute(
      "UPDATE recordings SET state = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
      {std::string(db::state_text(state)), id}));
}

Result<bool> set_remote_id(PoolRef pool, const std::string& id, const std::string& remote_id) {
  return changed(pool->execute(
      "UPDATE recordings SET remote_id = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND state <> 'deleted'",
      {remote_id, id}));
}

Result<bool> mark_failed(PoolRef pool, const std::string& id, const std::string& message) {
  return changed(pool->execute(
      "UPDATE recordings SET state = 'failed', error_message = ?1, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?2 AND state <> 'deleted'",
      {message, id}));
}

}  // namespace quorvel::upload::rows

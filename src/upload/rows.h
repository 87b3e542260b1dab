// The upload job's writes on the table `recordings`. Each one leaves a row in "deleted" untouched,
// so a recording deleted while its job runs stays deleted; the result says whether a live row was
// changed.
#pragma once

#include <memory>
#include <string>

#include "../db/pool.h"
#include "../db/recordings.h"
#include "../error.h"

namespace quorvel::upload::rows {

using PoolRef = const std::shared_ptr<db::Pool>&;

Result<bool> set_state(PoolRef pool, const std::string& id, db::RecordingState state);
Result<bool> set_remote_id(PoolRef pool, const std::string& id, const std::string& remote_id);
Result<bool> mark_failed(PoolRef pool, const std::string& id, const std::string& message);

}  // namespace quorvel::upload::rows

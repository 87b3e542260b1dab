// Start-up maintenance: repairs what the last run left behind before anything else uses the
// database. None of these report failure; each logs its own outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "upload/queue.h"

namespace quorvel {
namespace db {
class Pool;
}
namespace settings {
struct Settings;
}

// Rows left in "recording": kept as "recorded" (with a WAV header matching the file) when the file
// holds more than 1024 bytes, discarded when it is missing or smaller.
void startup_recover_recordings(const std::shared_ptr<db::Pool>& pool);
// Old "failed"/"completed" rows without remote id lose their files and become tombstones.
void startup_prune_local_recordings(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool);
// Tombstones older than the retention period are deleted.
void startup_purge_tombstones(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool);
// Audio files in data_dir/recordings that no live row points to are deleted.
void startup_sweep_orphan_files(const std::shared_ptr<db::Pool>& pool, const std::filesystem::path& data_dir);
// "failed" rows refused for missing consent go back to "awaiting_consent".
void startup_normalize_consent_failures(const std::shared_ptr<db::Pool>& pool);
// "failed"/"auth_expired" rows go back to "recorded" and their ids to the upload worker.
void startup_requeue_auth_stranded(const std::shared_ptr<db::Pool>& pool, const upload::UploadQueue& queue);

// The six maintenance steps of set-up in their order, log pruning of data_dir/logs included.
void run_startup_maintenance(const std::shared_ptr<db::Pool>& pool, const std::filesystem::path& data_dir,
                             const settings::Settings& settings);

namespace startup_detail {
// Rewrites the RIFF and data sizes of a canonical PCM header from the file's length, rounded down
// to whole frames. Returns an error text, or empty on success.
std::string repair_wav_header(const std::filesystem::path& path);
// SQLite's LIKE '%CONSENT_REQUIRED%': ASCII letters in any case, "_" any one character.
bool mentions_consent_required(const std::string& text);
}  // namespace startup_detail

}  // namespace quorvel

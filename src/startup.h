// Start-up maintenance: repairs what the last run left behind before anything else uses the
// database. None of these report failure; each logs its own outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file.h"
#include "time.h"
#include "upload/queue.h"

namespace quorvel {
namespace db {
class Pool;
struct RecordingRow;
}  // namespace db
namespace settings {
struct Settings;
}

// What became of one row left in "recording" by a program that ended while it recorded.
struct Recovery {
  enum Outcome {
    Recorded,    // its file holds more than 1024 bytes: "recorded", with a WAV header matching the file
    Discarded,   // its file is missing or smaller: files removed, row tombstoned
    Unreadable,  // its file cannot be examined: row and file left for a later try
    Failed,      // the row could not be written
  } outcome;
  std::optional<AppError> error;  // Unreadable and Failed
};
// Repairs one such row (logging as the start does). Only for a row whose recording no longer runs.
// The data folder's files are read, rewritten, removed and synced through `files` here and below.
Recovery recover_recording(const std::shared_ptr<db::Pool>& pool, const db::RecordingRow& row,
                           platform::FileSystem& files = platform::system_files());

// Every row left in "recording", oldest first.
void startup_recover_recordings(const std::shared_ptr<db::Pool>& pool,
                                platform::FileSystem& files = platform::system_files());
// The old rows that db::recordings::list_prunable names lose their files and become tombstones.
void startup_prune_local_recordings(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool,
                                    platform::FileSystem& files = platform::system_files());
// Tombstones older than the retention period are deleted, unless their file is still there: the
// tombstone is what keeps the sweep from taking it for a recording.
void startup_purge_tombstones(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool);
// Audio files in data_dir/recordings that no live row names are deleted when a tombstone or the
// list of a sign-out wipe names them, or they hold no audio. A WAV of this program's naming that
// holds audio gets a row held for consent; any other audio file stays. A database that names no
// file deletes nothing but what the wipe's list names.
void startup_sweep_orphan_files(const std::shared_ptr<db::Pool>& pool, const std::filesystem::path& data_dir,
                                platform::FileSystem& files = platform::system_files());
// "failed" rows refused for missing consent go back to "awaiting_consent".
void startup_normalize_consent_failures(const std::shared_ptr<db::Pool>& pool);
// "failed"/"auth_expired" rows go back to "recorded" and their ids to the upload worker.
void startup_requeue_auth_stranded(const std::shared_ptr<db::Pool>& pool, const upload::UploadQueue& queue);

// The six maintenance steps of set-up in their order, log pruning of data_dir/logs included.
void run_startup_maintenance(const std::shared_ptr<db::Pool>& pool, const std::filesystem::path& data_dir,
                             const settings::Settings& settings,
                             platform::FileSystem& files = platform::system_files());

namespace startup_detail {
struct WavSizes {
  uint64_t data_bytes = 0;  // whole frames in the file
  uint64_t bytes_per_second = 0;
};
// Rewrites the RIFF and data sizes of a canonical PCM header from the file's length, rounded down
// to whole frames, and gives those sizes when asked. A link in the file's place is refused.
// Returns an error text, or empty on success.
std::string repair_wav_header(const std::filesystem::path& path, WavSizes* sizes = nullptr,
                              platform::FileSystem& files = platform::system_files());
// SQLite's LIKE '%CONSENT_REQUIRED%': ASCII letters in any case, "_" any one character.
bool mentions_consent_required(const std::string& text);
// The creation time in a recording id (a lower-case UUID version 7 text); none for other names.
std::optional<timeutil::Instant> recording_id_time(std::string_view id);
}  // namespace startup_detail

}  // namespace quorvel

// Deleting files in the data folder: a recording's audio, orphaned audio, old log files.
// Nothing here fails: each function counts what it deleted and logs what it could not delete.
// What a function deleted stays deleted through a power cut: it syncs the folder before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::localfiles {

// The path of a recording's Ogg copy: beside the WAV file, its extension replaced by "ogg" (or
// "ogg" appended when it has none); empty for an empty path.
std::filesystem::path ogg_copy_of(const std::filesystem::path& wav);

// Deletes the WAV file and its ".ogg" copy; a missing file is not an error. Returns 0, 1 or 2.
size_t remove_recording_files(const std::string& local_path);

// Deletes every ".wav"/".ogg" regular file in `dir` that is neither a kept path nor its ".ogg" copy.
size_t sweep_orphans(const std::filesystem::path& dir, const std::vector<std::string>& keep);

// Deletes "quorvel.log*" files last written more than `retention_days` days ago; 0 days = off.
size_t prune_logs(const std::filesystem::path& dir, uint32_t retention_days);
size_t prune_logs(const std::filesystem::path& dir, uint32_t retention_days, std::filesystem::file_time_type now);

}  // namespace quorvel::localfiles

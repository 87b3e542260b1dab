// Deleting files in the data folder: a recording's audio, orphaned audio, old log files.
// Nothing here fails: each function counts what it deleted and logs what it could not delete.
// What a function deleted stays deleted through a power cut: it syncs the folder before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "platform/file.h"

namespace quorvel::localfiles {

// The path of a recording's Ogg copy: beside the WAV file, its extension replaced by "ogg" (or
// "ogg" appended when it has none); empty for an empty path.
std::filesystem::path ogg_copy_of(const std::filesystem::path& wav);

// Deletes the WAV file and its ".ogg" copy; a missing file is not an error. Returns 0, 1 or 2.
// Each file that is still there because its deletion failed is added to `left` when given.
// Every removal, the wipe's list and every folder sync go through `files`.
size_t remove_recording_files(const std::string& local_path, std::vector<std::filesystem::path>* left = nullptr,
                              platform::FileSystem& files = platform::system_files());

// Deletes every ".wav"/".ogg" regular file in `dir` that is neither a kept path nor its ".ogg" copy.
size_t sweep_orphans(const std::filesystem::path& dir, const std::vector<std::string>& keep,
                     std::vector<std::filesystem::path>* left = nullptr,
                     platform::FileSystem& files = platform::system_files());

// The files of `recordings` that a sign-out wipe could not delete, by name, in a small file of the
// data folder: it outlives the rows, so no later start takes them for recordings, and each start
// deletes them once it can.
inline constexpr const char* kWipeLeftovers = "recordings.wiped";
// Adds the names of `files` to the list (written anew in one rename, on the disk when this returns).
// False when it cannot be written.
bool note_wipe_leftovers(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& left,
                         platform::FileSystem& files = platform::system_files());
// Deletes the listed files that are still in data_dir/recordings (logged as the sweep does) and
// keeps on the list only those still there; the list goes when none is. Returns the names still
// there, or the error when the list exists but cannot be read or names nothing, as a list cut short
// does (nothing is deleted then).
Result<std::set<std::string>> remove_wipe_leftovers(const std::filesystem::path& data_dir, size_t& removed,
                                                    platform::FileSystem& files = platform::system_files());

// Deletes "quorvel.log*" files last written more than `retention_days` days ago; 0 days = off.
size_t prune_logs(const std::filesystem::path& dir, uint32_t retention_days,
                  platform::FileSystem& files = platform::system_files());
size_t prune_logs(const std::filesystem::path& dir, uint32_t retention_days, std::filesystem::file_time_type now,
                  platform::FileSystem& files = platform::system_files());

}  // namespace quorvel::localfiles

#include "startup.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "db/pool.h"
#include "db/recordings.h"
#include "error.h"
#include "localfiles.h"
#include "logging.h"
#include "platform/file.h"
#include "settings/settings.h"
#include "time.h"
#include "upload/job.h"
#include "utf8.h"

namespace quorvel {
namespace fs = std::filesystem;
using logging::kTargetLib;

// A WAV of at most this many bytes holds nothing worth keeping, whether a row names it or not.
constexpr uintmax_t kEmptyWavBytes = 1024;

namespace startup_detail {

std::string repair_wav_header(const fs::path& path, WavSizes* sizes, platform::FileSystem& files) {
  // Never through a link: the name in recordings/ is the recording's own file or it is not repaired.
  const auto file = files.open_in_place(path, true);
  if (!file) return AppError::from_io(errno).display();
  platform::FileInfo st;
  if (!file->stat(st)) return AppError::from_io(errno).display();
  if (!st.regular) return "not a regular file";
  const uintmax_t size = uintmax_t(st.size);
  unsigned char h[44];
  if (size < sizeof h || file->read_at(0, h, sizeof h) != ssize_t(sizeof h)) return "the WAV header cannot be read";
  auto u16 = [&](int o) { return unsigned(h[o]) | unsigned(h[o + 1]) << 8; };
  auto u32 = [&](int o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || u32(16) != 16 || u16(20) != 1 ||
      std::memcmp(h + 36, "data", 4) != 0)
    return "not a canonical PCM WAV header";
  const unsigned frame = u16(22) * (u16(34) / 8);
  if (frame == 0) return "not a canonical PCM WAV header";
  uintmax_t data = (size - 44) / frame * frame;
  const uintmax_t max_data = (0xFFFFFFFFull - 36) / frame * frame;
  if (data > max_data) data = max_data;
  if (sizes) *sizes = {uint64_t(data), uint64_t(u32(24)) * frame};
  const uint32_t riff = uint32_t(36 + data), data32 = uint32_t(data);
  if (u32(4) == riff && u32(40) == data32) return {};
  auto put = [&](uint64_t off, uint32_t v) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return file->write_at(off, b, 4);
  };
  // The row is set "recorded" next, and from then on nothing repairs the header again.
  if (!put(4, riff) || !put(40, data32) || !file->sync_data()) return AppError::from_io(errno).display();
  return {};
}

std::optional<timeutil::Instant> recording_id_time(std::string_view id) {
  if (id.size() != 36 || id[14] != '7' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
    return std::nullopt;
  uint64_t ms = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here != (c == '-')) return std::nullopt;
    if (hyphen_here) continue;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    if (i < 13) ms = ms << 4 | uint64_t(digit);  // the first 48 bits: Unix time in milliseconds
  }
  return timeutil::Instant{int64_t(ms / 1000), uint32_t(ms % 1000) * 1'000'000};
}

}  // namespace startup_detail

namespace {
// As the stop counts a file: whole seconds of its sample bytes; none for a header without a rate.
std::optional<int64_t> whole_seconds(const startup_detail::WavSizes& sizes) {
  if (sizes.bytes_per_second == 0) return std::nullopt;
  return int64_t(sizes.data_bytes / sizes.bytes_per_second);
}
}  // namespace

Recovery recover_recording(const std::shared_ptr<db::Pool>& pool, const db::RecordingRow& row,
                           platform::FileSystem& files) {
  auto failed = [&](Recovery::Outcome outcome, const AppError& e) {
    logging::warn(kTargetLib, "recording.recover_failed", {{"recording_id", row.id}, {"error", e}});
    return Recovery{outcome, e};
  };
  const fs::path wav = db::recordings::wav_file(pool, row.local_path);
  // A link in the file's place is not followed out of recordings/: it is left as it is.
  int err = 0;
  uintmax_t size = 0;
  if (const auto file = files.open_in_place(wav, false); !file) {
    err = errno;
  } else if (platform::FileInfo st; !file->stat(st)) {
    err = errno;
  } else if (!st.regular) {
    err = st.folder ? EISDIR : EOPNOTSUPP;
  } else {
    size = uintmax_t(st.size);
  }
  const bool missing = err == ENOENT || err == ENOTDIR;
  // The file may hold the only copy; the row is left for a later try.
  if (err && !missing) return failed(Recovery::Unreadable, AppError::from_io(err));
  if (!err && size > kEmptyWavBytes) {
    // The row says what the repaired header says; a header that could not be repaired tells nothing.
    startup_detail::WavSizes sizes;
    const std::string e = startup_detail::repair_wav_header(wav, &sizes, files);
    if (!e.empty())
      logging::warn(kTargetLib, "recording.wav_header_repair_failed", {{"recording_id", row.id}, {"error", e}});
    const auto seconds = e.empty() ? whole_seconds(sizes) : std::nullopt;
    auto r = seconds ? db::recordings::mark_recovered(pool, row.id, *seconds, int64_t(sizes.data_bytes))
                     : db::recordings::set_state(pool, row.id, db::RecordingState::Recorded);
    if (!r) return failed(Recovery::Failed, r.error());
    logging::info(kTargetLib, "recording.recovered", {{"recording_id", row.id}});
    return {Recovery::Recorded, std::nullopt};
  }
  // The tombstone first: the file goes only once the row no longer names it.
  if (auto r = db::recordings::mark_deleted(pool, row.id); !r) return failed(Recovery::Failed, r.error());
  (void)localfiles::remove_recording_files(wav.string(), nullptr, files);
  logging::warn(kTargetLib, "recording.discarded_empty", {{"recording_id", row.id}});
  return {Recovery::Discarded, std::nullopt};
}

void startup_recover_recordings(const std::shared_ptr<db::Pool>& pool, platform::FileSystem& files) {
  auto rows = db::recordings::list_in_recording_state(pool);
  if (!rows) {
    logging::warn(kTargetLib, "recording.recover_scan_failed", {{"error", rows.error()}});
    return;
  }
  for (const db::RecordingRow& row : *rows) (void)recover_recording(pool, row, files);
}

void startup_prune_local_recordings(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool,
                                    platform::FileSystem& files) {
  if (retention_days == 0) return;
  const std::string modifier = fmt::format("-{} days", retention_days);
  auto rows = db::recordings::list_prunable(pool, modifier);
  if (!rows) {
    logging::warn(kTargetLib, "recording.local_prune_failed", {{"error", rows.error()}});
    return;
  }
  uint64_t pruned = 0;
  for (const db::RecordingRow& row : *rows) {
    if (auto r = db::recordings::mark_deleted(pool, row.id); !r) {
      logging::warn(kTargetLib, "recording.local_prune_failed", {{"error", r.error()}});
      return;
    }
    (void)localfiles::remove_recording_files(db::recordings::wav_file(pool, row.local_path).string(), nullptr, files);
    ++pruned;
  }
  if (pruned > 0)
    logging::info(kTargetLib, "recording.local_pruned",
                  {{"pruned", pruned}, {"retention_days", uint64_t(retention_days)}});
}

void startup_purge_tombstones(uint32_t retention_days, const std::shared_ptr<db::Pool>& pool) {
  if (retention_days == 0) return;
  auto ids = db::recordings::list_deleted_ids(pool);
  if (!ids) {
    logging::warn(kTargetLib, "recording.tombstone_purge_failed", {{"error", ids.error()}});
    return;
  }
  // A deletion that could not remove the file leaves it to the sweep; without its tombstone the
  // file would be taken for a lost recording.
  std::vector<std::string> files_left;
  for (const std::string& id : *ids) {
    const fs::path wav = db::recordings::wav_file(pool, id + ".wav");
    for (const fs::path& p : {wav, localfiles::ogg_copy_of(wav)}) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (p.empty() || st.type() == fs::file_type::not_found || fs::is_directory(st)) continue;
      files_left.push_back(id);  // there, or it cannot be told
      break;
    }
  }
  auto n = db::recordings::purge_tombstones(pool, fmt::format("-{} days", retention_days), files_left);
  if (!n) {
    logging::warn(kTargetLib, "recording.tombstone_purge_failed", {{"error", n.error()}});
    return;
  }
  if (*n > 0)
    logging::info(kTargetLib, "recording.tombstones_purged",
                  {{"purged", *n}, {"retention_days", uint64_t(retention_days)}});
}

namespace {

// A file that no row names holds audio when it is a WAV above the size a recovery discards, or
// an Ogg stream.
bool holds_audio(const fs::path& p, bool wav, platform::FileSystem& files) {
  if (wav) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(p, ec);
    return ec || size > kEmptyWavBytes;  // what cannot be examined may hold audio
  }
  const auto f = files.open(p);
  if (!f) return true;
  char magic[4] = {};
  return f->read_exact(magic, 4) && std::memcmp(magic, "OggS", 4) == 0;
}

// Gives a WAV file of this program's naming that no row names a row of its own, so that it is
// listed and can be consented and uploaded. Any other file stays as it is, without a row.
void adopt(const std::shared_ptr<db::Pool>& pool, const fs::path& wav, platform::FileSystem& files) {
  const std::string id = wav.stem().string();
  auto started = startup_detail::recording_id_time(id);
  if (!started) return;
  // As a recording left by a crash: the header is made to match the file.
  startup_detail::WavSizes sizes;
  if (std::string e = startup_detail::repair_wav_header(wav, &sizes, files); !e.empty()) {
    logging::warn(kTargetLib, "recording.orphan_adopt_failed", {{"recording_id", id}, {"error", e}});
    return;
  }
  if (auto r = db::recordings::insert_found(pool, id, utf8::lossy(wav.string()), timeutil::rfc3339(*started),
                                            whole_seconds(sizes), int64_t(sizes.data_bytes));
      !r) {
    logging::warn(kTargetLib, "recording.orphan_adopt_failed", {{"recording_id", id}, {"error", r.error()}});
    return;
  }
  logging::info(kTargetLib, "recording.orphan_adopted", {{"recording_id", id}});
}

}  // namespace

void startup_sweep_orphan_files(const std::shared_ptr<db::Pool>& pool, const fs::path& data_dir,
                                platform::FileSystem& files) {
  auto paths = db::recordings::list_local_paths(pool);
  if (!paths) {
    logging::warn(kTargetLib, "recording.orphan_sweep_failed", {{"error", paths.error()}});
    return;
  }
  auto tombstones = db::recordings::list_deleted_ids(pool);
  if (!tombstones) {
    logging::warn(kTargetLib, "recording.orphan_sweep_failed", {{"error", tombstones.error()}});
    return;
  }
  // What a sign-out wipe could not delete goes first: its rows are gone, but it is no recording.
  size_t removed = 0;
  auto wiped = localfiles::remove_wipe_leftovers(data_dir, removed, files);
  if (!wiped) {
    logging::warn(kTargetLib, "recording.orphan_sweep_failed", {{"error", wiped.error()}});
    return;
  }
  const fs::path dir = data_dir / "recordings";
  std::vector<std::string> keep;
  std::set<fs::path> named;
  for (const std::string& p : *paths) {
    const fs::path wav = db::recordings::wav_file(pool, p);
    keep.push_back(wav.string());
    named.insert(wav);
    named.insert(localfiles::ogg_copy_of(wav));
  }
  const std::set<std::string> deleted(tombstones->begin(), tombstones->end());

  // A file that no row names may be the only copy of a recording (a lost or replaced database):
  // only what a tombstone names or what holds no audio is left to the sweep.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec || named.count(it->path())) continue;
    const fs::path& f = it->path();
    const std::string ext = f.extension().string();
    if (wiped->count(f.filename().string())) {
      keep.push_back(f.string());  // tried above; the next start tries again
      continue;
    }
    if ((ext != ".wav" && ext != ".ogg") || deleted.count(f.stem().string()) || !holds_audio(f, ext == ".wav", files))
      continue;
    if (ext == ".wav") adopt(pool, f, files);
    keep.push_back(f.string());
  }
  // What was not looked at is not deleted. A database that names no file at all cannot tell a
  // leftover from a recording: it was made at this start, emptied, or belongs to another program.
  if (!ec && !(paths->empty() && tombstones->empty())) removed += localfiles::sweep_orphans(dir, keep, nullptr, files);
  if (removed > 0) logging::info(kTargetLib, "recording.orphan_files_swept", {{"removed", uint64_t(removed)}});
}

void startup_normalize_consent_failures(const std::shared_ptr<db::Pool>& pool) {
  auto n = db::recordings::normalize_consent_failures(pool);
  if (!n) {
    logging::warn(kTargetLib, "recording.consent_normalize_failed", {{"error", n.error()}});
    return;
  }
  if (*n > 0) logging::info(kTargetLib, "recording.consent_failures_normalized", {{"converted", *n}});
}

void startup_requeue_auth_stranded(const std::shared_ptr<db::Pool>& pool, const upload::UploadQueue& queue) {
  auto ids = db::recordings::requeue_auth_stranded(pool);
  if (!ids) {
    logging::warn(kTargetLib, "startup.requeue_scan_failed", {{"error", ids.error()}});
    return;
  }
  for (const std::string& id : *ids) {
    if (auto r = upload::queue_recording(queue, id); r)
      logging::info(kTargetLib, "startup.requeue_auth_stranded", {{"recording_id", id}});
    else logging::warn(kTargetLib, "startup.requeue_enqueue_failed", {{"recording_id", id}, {"error", r.error()}});
  }
}

void run_startup_maintenance(const std::shared_ptr<db::Pool>& pool, const fs::path& data_dir,
                             const settings::Settings& settings, platform::FileSystem& files) {
  const uint32_t days = settings.local_retention_days;
  startup_recover_recordings(pool, files);
  startup_prune_local_recordings(days, pool, files);
  startup_purge_tombstones(days, pool);
  startup_sweep_orphan_files(pool, data_dir, files);
  if (size_t removed = localfiles::prune_logs(data_dir / "logs", days, files); removed != 0)
    logging::info(kTargetLib, "log.pruned", {{"removed", uint64_t(removed)}});
  startup_normalize_consent_failures(pool);
}

}  // namespace quorvel

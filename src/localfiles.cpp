#include "localfiles.h"

#include <cerrno>
#include <set>

#include "error.h"
#include "logging.h"
#include "platform/file.h"
#include "utf8.h"

namespace quorvel::localfiles {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "quorvel_desktop_lib::localfiles";

std::string os_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return AppError::io_text(ec.value());
  return ec.message();
}

// A removal is on the disk only once its folder is: until then a power cut can bring the file back.
void sync_after_removal(const fs::path& dir, size_t removed, platform::FileSystem& files) {
  if (removed == 0 || files.sync_folder(dir.empty() ? fs::path(".") : dir)) return;
  logging::warn(kTarget, "localfiles.folder_sync_failed",
                {{"path", dir.string()}, {"error", AppError::io_text(errno)}});
}

// Removes `p` as fs::remove does: true when it was removed, false with `ec` clear when there was
// nothing to remove.
bool remove_file(platform::FileSystem& files, const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (files.remove(p)) return true;
  if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
  return false;
}

}  // namespace

fs::path ogg_copy_of(const fs::path& wav) {
  if (wav.empty()) return wav;
  fs::path o = wav;
  o.replace_extension("ogg");
  return o;
}

size_t remove_recording_files(const std::string& local_path, std::vector<fs::path>* left, platform::FileSystem& files) {
  if (local_path.empty()) return 0;  // a tombstone has no files
  const fs::path wav(local_path);
  size_t removed = 0;
  for (const fs::path& p : {wav, ogg_copy_of(wav)}) {
    std::error_code ec;
    if (remove_file(files, p, ec)) {
      ++removed;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      logging::warn(kTarget, "localfiles.remove_failed", {{"path", p.string()}, {"error", os_text(ec)}});
      // A folder in the file's place holds no recording.
      std::error_code sec;
      if (left && !fs::is_directory(fs::symlink_status(p, sec))) left->push_back(p);
    }
  }
  sync_after_removal(wav.parent_path(), removed, files);
  return removed;
}

size_t sweep_orphans(const fs::path& dir, const std::vector<std::string>& keep, std::vector<fs::path>* left,
                     platform::FileSystem& files) {
  std::set<fs::path> kept;
  for (const std::string& k : keep) {
    kept.insert(fs::path(k));
    kept.insert(ogg_copy_of(fs::path(k)));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (ext.empty() || !utf8::valid(ext)) continue;
    if (ext != ".wav" && ext != ".ogg") continue;
    if (kept.count(p)) continue;
    std::error_code rec;
    if (remove_file(files, p, rec)) {
      logging::info(kTarget, "localfiles.orphan_removed", {{"path", p.string()}});
      ++removed;
    } else {
      if (!rec) rec = std::make_error_code(std::errc::no_such_file_or_directory);
      logging::warn(kTarget, "localfiles.orphan_remove_failed", {{"path", p.string()}, {"error", os_text(rec)}});
      if (left && rec != std::errc::no_such_file_or_directory) left->push_back(p);
    }
  }
  sync_after_removal(dir, removed, files);
  return removed;
}

namespace {

// The list holds file names, each ended by a NUL: the one byte no name can hold besides "/".
bool listable(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The listed names; none for a missing list, an error for one that cannot be read. A list is only
// ever written with a name in it: one that names none was cut short, and what it named is unknown.
Result<std::set<std::string>> read_leftovers(const fs::path& list, platform::FileSystem& files) {
  auto f = files.open(list);
  if (!f) {
    if (errno == ENOENT) return std::set<std::string>();
    return fail(AppError::from_io(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = f->read(buf, sizeof buf);
    if (n < 0) return fail(AppError::from_io(errno));
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  std::set<std::string> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    if (listable(name)) names.insert(std::move(name));
    at = end + 1;
  }
  if (names.empty()) return fail(AppError::io("the list of a wipe's leftovers names no file: it was cut short"));
  return names;
}

// Writes the list anew beside the old one and renames it over that, so a crash leaves one whole
// list: the new one's bytes are on the disk before its name replaces the old, and the folder after,
// so the rows it stands for can go. An empty list removes the file.
bool write_leftovers(const fs::path& list, const std::set<std::string>& names, platform::FileSystem& files) {
  const fs::path dir = list.parent_path().empty() ? fs::path(".") : list.parent_path();
  if (names.empty()) return (files.remove(list) || errno == ENOENT) && files.sync_folder(dir);
  std::string text;
  for (const std::string& n : names) text += n + '\0';
  fs::path fresh = list;
  fresh += ".new";
  auto f = files.create(fresh, platform::Create::Truncate, 0600);
  if (!f || !f->write_all(text) || !f->sync_data()) {
    if (f) (void)files.remove(fresh);
    return false;
  }
  f.reset();
  if (!files.rename(fresh, list)) {
    (void)files.remove(fresh);
    return false;
  }
  return files.sync_folder(dir);
}

}  // namespace

bool note_wipe_leftovers(const fs::path& data_dir, const std::vector<fs::path>& left, platform::FileSystem& files) {
  if (left.empty()) return true;
  const fs::path list = data_dir / kWipeLeftovers;
  auto names = read_leftovers(list, files);
  if (!names) return false;  // written anew, it would drop what an earlier wipe left
  for (const fs::path& f : left)
    if (std::string n = f.filename().string(); listable(n)) names->insert(std::move(n));
  const bool written = write_leftovers(list, *names, files);
  if (!written) logging::warn(kTarget, "localfiles.wipe_leftovers_unsaved", {{"path", list.string()}});
  return written;
}

Result<std::set<std::string>> remove_wipe_leftovers(const fs::path& data_dir, size_t& removed,
                                                    platform::FileSystem& files) {
  const fs::path list = data_dir / kWipeLeftovers;
  auto names = read_leftovers(list, files);
  if (!names || names->empty()) return names;
  std::set<std::string> still;
  for (const std::string& name : *names) {
    const fs::path p = data_dir / "recordings" / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::not_found || fs::is_directory(st)) continue;  // gone, or not a recording's
    if (ec) {
      still.insert(name);
      continue;
    }
    if (remove_file(files, p, ec)) {
      logging::info(kTarget, "localfiles.orphan_removed", {{"path", p.string()}});
      ++removed;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      logging::warn(kTarget, "localfiles.orphan_remove_failed", {{"path", p.string()}, {"error", os_text(ec)}});
      still.insert(name);
    }
  }
  // The removals reach the disk before the list is shortened, so a power cut brings back no file it
  // no longer names. A list that cannot be rewritten stays as it was: it names more than is left.
  sync_after_removal(data_dir / "recordings", removed, files);
  if (still != *names) (void)write_leftovers(list, still, files);
  return still;
}

size_t prune_logs(const fs::path& dir, uint32_t retention_days, platform::FileSystem& files) {
  if (retention_days == 0) return 0;
  return prune_logs(dir, retention_days, fs::file_time_type::clock::now(), files);
}

size_t prune_logs(const fs::path& dir, uint32_t retention_days, fs::file_time_type now, platform::FileSystem& files) {
  if (retention_days == 0) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  // In seconds, as days × 86400 in nanoseconds would overflow for large periods.
  const int64_t max_age_secs = int64_t(retention_days) * 86400;
  size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (!utf8::valid(name) || name.size() < 11 || name.compare(0, 11, "quorvel.log") != 0) continue;
    std::error_code tec;
    const fs::file_time_type written = it->last_write_time(tec);
    if (tec || written > now) continue;
    const auto age = now - written;
    const auto age_secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    const bool older =
        age_secs > max_age_secs || (age_secs == max_age_secs && age > std::chrono::seconds(max_age_secs));
    if (!older) continue;
    std::error_code rec;
    if (remove_file(files, p, rec)) {
      ++removed;
    } else {
      if (!rec) rec = std::make_error_code(std::errc::no_such_file_or_directory);
      logging::warn(kTarget, "localfiles.log_prune_failed", {{"path", p.string()}, {"error", os_text(rec)}});
    }
  }
  sync_after_removal(dir, removed, files);
  if (removed > 0)
    logging::info(kTarget, "localfiles.logs_pruned",
                  {{"removed", uint64_t(removed)}, {"retention_days", uint64_t(retention_days)}});
  return removed;
}

}  // namespace quorvel::localfiles

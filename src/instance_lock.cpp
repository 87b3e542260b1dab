#include "instance_lock.h"

#include <string>

#include "platform/folder_lock.h"

namespace quorvel {

VoidResult acquire_instance_lock(const std::filesystem::path& data_dir) {
  // The folder's own lock: removing or replacing the file does not end it. The file is locked too,
  // for copies of earlier releases and where the file system refuses locks on folders.
  auto lock = platform::lock_folder(data_dir, {.name = "quorvel.lock", .always = true});
  if (!lock) {
    const platform::LockFailure& f = lock.error();
    if (!f.held()) return fail(AppError::internal("lock instance: " + AppError::io_text(f.error)));
    std::string text = "Quorvel is already running for the data folder " + data_dir.string();
    if (f.holder.pid > 0) text += " (process " + std::to_string(f.holder.pid) + ")";
    return fail(AppError::internal(text));
  }
  // The descriptors stay open on purpose: the lock ends with the process.
  (void)lock->folder.release();
  (void)lock->file.release();
  return {};
}

}  // namespace quorvel

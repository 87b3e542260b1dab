#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/file.h"

namespace quorvel {

VoidResult acquire_instance_lock(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "quorvel.lock";
  platform::UniqueFd fd = platform::open_fd(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fail(AppError::internal("open instance lock: " + AppError::io_text(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(AppError::internal("Quorvel is already running for the data folder " + data_dir.string()));
    return fail(AppError::internal("lock instance: " + AppError::io_text(errno)));
  }
  // The descriptor stays open on purpose: the lock ends with the process.
  (void)fd.release();
  return {};
}

}  // namespace quorvel

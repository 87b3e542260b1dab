#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

VoidResult acquire_instance_lock(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "quorvel.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::internal("open instance lock: " + AppError::io_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return fail(AppError::internal("Quorvel is already running for the data folder " + data_dir.string()));
    return fail(AppError::internal("lock instance: " + AppError::io_text(e)));
  }
  // The descriptor stays open on purpose: the lock ends with the process.
  return {};
}

}  // namespace quorvel

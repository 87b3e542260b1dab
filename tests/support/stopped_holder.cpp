/*
 * Forks a child that takes a non-blocking exclusive flock on the folder and then stops itself. The
 * parent waits until the child reports stopped, so holding_ is true only then. If the lock is
 * busy, the child exits 1 instead.
 */
#include "support/stopped_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace quorvel::test {

StoppedHolder::StoppedHolder(const std::filesystem::path& folder) {
  const std::string path = folder.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls: the test process has threads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  holding_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, program_);
}

void StoppedHolder::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  holding_ = false;
}

}  // namespace quorvel::test

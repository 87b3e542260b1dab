// Another copy that holds a folder's lock and is stopped (SIGSTOP, a debugger, I/O that never ends):
// a child process that takes an flock of the folder itself and stops itself. Killed when dropped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvel::test {

class StoppedHolder {
 public:
  explicit StoppedHolder(const std::filesystem::path& folder);
  ~StoppedHolder() { end(); }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;

  // True while it is stopped with the lock held.
  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // Its name, as the system tells it (that of the test program).
  const std::string& program() const { return program_; }
  // Kills it, which ends its lock.
  void end();

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
  std::string program_;
};

}  // namespace quorvel::test

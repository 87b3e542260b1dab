#include "platform/folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

namespace quorvel::platform {
namespace {

// The holder of the lock on the file open as `fd`, from the system's table of locks.
LockHolder holder_of(int fd) {
  LockHolder h;
  struct stat st;
  if (::fstat(fd, &st) != 0) return h;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5334871 0 EOF"; a waiter's line has "->" after the number.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, type, mode, access, pid, id;
    if (!(words >> number >> type) || type == "->" || !(words >> mode >> access >> pid >> id)) continue;
    if (id != want) continue;
    h.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, h.program);
    return h;
  }
  return h;
}

// Nothing to do: the signal only ends a wait in flock with EINTR.
void on_wake(int) {}

// A real-time signal that no library of the program uses, to end a wait in flock at its deadline.
int wake_signal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = on_wake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must end
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// Waits in flock until the lock is had or the deadline passes; 0 or an errno (EWOULDBLOCK: the
// deadline). The wait stays in flock, so the lock goes to this copy the moment the holder lets go;
// at the deadline a signal ends it.
int wait_in_flock(int fd, const LockOptions& o, timeutil::SteadyTime deadline) {
  const int sig = wake_signal();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, late = false;
  const pthread_t waiter = ::pthread_self();
  std::jthread alarm([&](std::stop_token stop) {
    if (!o.clock->sleep_until(deadline, stop)) return;
    std::unique_lock lk(mu);
    // Sent again until the waiter is out: a signal that came just before it entered flock is lost.
    while (!done) {
      late = true;
      ::pthread_kill(waiter, sig);
      cv.wait_for(lk, std::chrono::milliseconds(20));
    }
  });
  sigset_t wake, before;
  sigemptyset(&wake);
  sigaddset(&wake, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &wake, &before);
  int result = 0;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (late) {
        result = EWOULDBLOCK;
        break;
      }
    }
    if (o.flock(fd, LOCK_EX) == 0) break;
    if (errno != EINTR) {
      result = errno;
      break;
    }
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  alarm.request_stop();
  alarm.join();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

struct Waiting {
  const LockOptions& o;
  timeutil::SteadyTime deadline;
  bool told = false;
};

// Takes the lock of `fd`: 0, or an errno (EWOULDBLOCK: held past the wait, with `holder`).
int take(int fd, Waiting& w, LockHolder& holder) {
  while (w.o.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    holder = holder_of(fd);
    if (w.o.wait <= std::chrono::steady_clock::duration::zero()) return EWOULDBLOCK;
    if (!w.told && w.o.on_wait) w.o.on_wait(holder);
    w.told = true;
    const int r = wait_in_flock(fd, w.o, w.deadline);
    if (r == EWOULDBLOCK) holder = holder_of(fd);
    return r;
  }
  return 0;
}

// Takes the lock file `name` in the folder open as `dir`, made where missing. A file that another
// copy put in its place between the open and the lock is opened again.
tl::expected<UniqueFd, LockFailure> take_file(int dir, const std::string& name, Waiting& w) {
  for (int tries = 0;; ++tries) {
    UniqueFd fd = open_fd_at(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return tl::unexpected(LockFailure{errno, {}});
    LockFailure f;
    if ((f.error = take(fd.get(), w, f.holder)) != 0) return tl::unexpected(f);
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return tl::unexpected(LockFailure{errno, {}});
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      return fd;
    if (tries == 100) return tl::unexpected(LockFailure{ESTALE, {}});
  }
}

}  // namespace

tl::expected<FolderLock, LockFailure> lock_folder(const std::filesystem::path& dir, const LockFile& file,
                                                  const LockOptions& o) {
  UniqueFd folder = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return tl::unexpected(LockFailure{errno, {}});
  return lock_folder(std::move(folder), file, o);
}

tl::expected<FolderLock, LockFailure> lock_folder(UniqueFd opened, const LockFile& file, const LockOptions& o) {
  Waiting w{o, o.clock->now_steady() + o.wait};
  FolderLock lock;
  lock.folder = std::move(opened);
  LockFailure f;
  f.error = take(lock.folder.get(), w, f.holder);
  if (f.held()) return tl::unexpected(f);
  if (f.error == 0 && !file.always) return lock;
  // Any other answer is the file system's refusal of locks on folders: the lock file stands in.
  UniqueFd folder = std::move(lock.folder);
  auto taken = take_file(folder.get(), file.name, w);
  if (!taken) return tl::unexpected(taken.error());
  lock.file = std::move(*taken);
  if (f.error == 0) lock.folder = std::move(folder);
  return lock;
}

}  // namespace quorvel::platform

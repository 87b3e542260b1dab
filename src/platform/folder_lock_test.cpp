#include "platform/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/stopped_holder.h"
#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// flock as NFS emulates it with byte-range locks: an exclusive lock needs a descriptor open for
// writing, so a folder's is refused.
int flock_as_nfs(int fd, int op) {
  const int flags = ::fcntl(fd, F_GETFL);
  if ((op & LOCK_EX) && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return ::flock(fd, op);
}

std::string own_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Home {
  const char* what;
  FlockCall flock;
  LockFile file;
  bool by_folder;                  // the folder itself is locked
  std::vector<std::string> files;  // what the lock puts in the folder
};

const Home kHomes[] = {
    {"a home that locks folders", ::flock, {.name = ".lock"}, true, {}},
    {"a home that locks folders, with the lock file too",
     ::flock,
     {.name = "x.lock", .always = true},
     true,
     {"x.lock"}},
    {"a home that refuses locks on folders", flock_as_nfs, {.name = ".lock"}, false, {".lock"}},
};

// One holder at a time, whatever the home: a second copy is told who holds it, and gets it once the
// first lets go.
TEST(FolderLock, OneHolderAtATimeOnEveryHome) {
  for (const Home& h : kHomes) {
    SCOPED_TRACE(h.what);
    TempDir dir;
    const LockOptions o{.flock = h.flock};
    std::optional<FolderLock> first;
    {
      auto got = lock_folder(dir.path(), h.file, o);
      ASSERT_TRUE(got) << std::strerror(got.error().error);
      first = std::move(*got);
    }
    EXPECT_EQ(static_cast<bool>(first->folder), h.by_folder);
    EXPECT_EQ(static_cast<bool>(first->file), !h.files.empty());
    EXPECT_EQ(names_in(dir.path()), h.files);

    auto second = lock_folder(dir.path(), h.file, o);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held());
    EXPECT_EQ(second.error().holder.pid, ::getpid());
    EXPECT_EQ(second.error().holder.program, own_name());

    first.reset();
    EXPECT_TRUE(lock_folder(dir.path(), h.file, o));
  }
}

// A holder that never lets go (stopped) ends the wait at its bound, on the clock the caller gives,
// with the holder named; one that lets go during the wait hands the lock over at once.
TEST(FolderLock, AWaitEndsAtItsBoundOrWhenTheHolderLetsGo) {
  TempDir dir;
  test::StoppedHolder stopped(dir.path());
  ASSERT_TRUE(stopped.holding());
  test::ManualClock clock;
  std::atomic<int> told{0};
  pid_t told_pid = 0;
  const LockOptions o{.wait = std::chrono::seconds(30), .clock = &clock, .on_wait = [&](const LockHolder& h) {
                        told_pid = h.pid;
                        ++told;
                      }};
  using Waiting = std::future<decltype(lock_folder(dir.path(), {.name = ".lock"}, o))>;
  Waiting waiting, again;
  // Whatever fails below, the holder goes before a wait is joined, so the test ends with its message
  // instead of waiting on a lock that is never let go.
  struct EndsHolder {
    test::StoppedHolder& holder;
    ~EndsHolder() { holder.end(); }
  } const ends_holder{stopped};
  waiting = std::async(std::launch::async, [&] { return lock_folder(dir.path(), {.name = ".lock"}, o); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().held());
  EXPECT_EQ(ended.error().holder.pid, stopped.pid());
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(told_pid, stopped.pid());

  again = std::async(std::launch::async, [&] { return lock_folder(dir.path(), {.name = ".lock"}, o); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stopped.end();
  ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_EQ(told.load(), 2);
}

}  // namespace
}  // namespace quorvel::platform

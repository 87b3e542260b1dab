// Stops a thread at chosen system calls, so that a test can do what another process would do at that
// very step, without timing: `work` runs on a thread of its own, and each of its calls of one of
// `calls` (system call numbers) waits on entry until `at_call` has returned on the calling thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct StoppedCall {
  long nr;                       // the system call's number
  std::array<uint64_t, 6> args;  // its arguments as the thread passed them
  pid_t tid = 0;                 // the calling thread (of this or a started process)

  // For a rename call, the name it renames (in this process, so readable while the call waits);
  // nullptr for any other call.
  const char* renamed_from() const;
};

// How the reason of run_stopping_at starts where this system cannot stop calls (no seccomp
// notifications, or none that a stopped call can go on from, as before Linux 5.5): then `work` has
// not run.
inline constexpr const char* kCannotStopCalls = "seccomp notifications: ";

// The answer that lets a stopped call go on (SECCOMP_USER_NOTIF_FLAG_CONTINUE).
inline constexpr uint32_t kGoOn = 1;

// The empty text once `work` has ended; else why the calls could not be stopped. The calls of
// processes that `work` starts stop too. `go_on` is for a test of the gate itself: an answer the
// system refuses, as systems before Linux 5.5 refuse kGoOn.
std::string run_stopping_at(const std::vector<long>& calls, const std::function<void()>& work,
                            const std::function<void(const StoppedCall&)>& at_call, uint32_t go_on = kGoOn);

// The same, where `answer` decides each stopped call: 0 lets it go on, an errno makes it fail so.
std::string run_answering(const std::vector<long>& calls, const std::function<void()>& work,
                          const std::function<int(const StoppedCall&)>& answer);

// The answer of a file system that emulates flock with byte-range locks, as NFS does: an exclusive
// lock on a descriptor not open for writing (a folder's, say) fails with EBADF. For run_answering on
// __NR_flock.
int refuse_flock_as_nfs_does(const StoppedCall& call);

// The system call that the thread `tid` of this process waits in, nullopt while it runs.
std::optional<StoppedCall> call_in_progress(pid_t tid);

// True while the thread `tid` of this process waits in flock on a descriptor of `path`.
bool waits_in_flock_on(pid_t tid, const std::filesystem::path& path);

// The rename calls of this system (rename, renameat, renameat2, as far as they exist), and flock.
std::vector<long> rename_and_flock_calls();

}  // namespace quorvel::testing

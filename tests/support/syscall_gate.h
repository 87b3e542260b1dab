// Stops a thread at chosen system calls, so that a test can do what another process would do at that
// very step, without timing: `work` runs on a thread of its own, and each of its calls of one of
// `calls` (system call numbers) waits on entry until `at_call` has returned on the calling thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct StoppedCall {
  long nr;                       // the system call's number
  std::array<uint64_t, 6> args;  // its arguments as the thread passed them

  // For a rename call, the name it renames (in this process, so readable while the call waits);
  // nullptr for any other call.
  const char* renamed_from() const;
};

// How the reason of run_stopping_at starts where this system cannot stop calls (no seccomp
// notifications): then `work` has not run.
inline constexpr const char* kCannotStopCalls = "seccomp notifications: ";

// The empty text once `work` has ended; else why the calls could not be stopped.
std::string run_stopping_at(const std::vector<long>& calls, const std::function<void()>& work,
                            const std::function<void(const StoppedCall&)>& at_call);

// The system call that the thread `tid` of this process waits in, nullopt while it runs.
std::optional<StoppedCall> call_in_progress(pid_t tid);

// The rename calls of this system (rename, renameat, renameat2, as far as they exist), and flock.
std::vector<long> rename_and_flock_calls();

}  // namespace quorvel::testing

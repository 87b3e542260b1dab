#include "support/syscall_gate.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/file.h"

namespace quorvel::testing {
namespace {

// The probe call that tells whether a stopped call can go on: close() of this descriptor (none), which
// goes on to fail with EBADF. A system that cannot let it go on gets it answered with ENOSYS.
constexpr int kProbeFd = -12345;
static_assert(kGoOn == SECCOMP_USER_NOTIF_FLAG_CONTINUE);

// A filter that hands the probe and each of `calls` to the listener and lets every other call
// through.
std::vector<sock_filter> filter_for(const std::vector<long>& calls) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args);
#else
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args) + 4;
#endif
  std::vector<sock_filter> f{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(__NR_close), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kProbeFd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

std::string run_gate(const std::vector<long>& calls, const std::function<void()>& work,
                     const std::function<int(const StoppedCall&)>& answer, uint32_t go_on) {
  const platform::UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
  if (!ended) return std::string("eventfd: ") + std::strerror(errno);
  std::promise<int> listener_made;
  auto listener_future = listener_made.get_future();
  // The filter binds this thread alone (and what it starts), until it ends.
  std::thread worker([&] {
    std::vector<sock_filter> f = filter_for(calls);
    const sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    int fd = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
      fd = static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    listener_made.set_value(fd < 0 ? -errno : fd);
    if (fd < 0) return;
    // Answered before anything else: `work` runs only where its calls can go on.
    if (::close(kProbeFd) == 0 || errno != EBADF) return;
    work();
    const uint64_t one = 1;
    (void)!::write(ended.get(), &one, sizeof one);
  });
  const int fd = listener_future.get();
  if (fd < 0) {
    worker.join();
    return kCannotStopCalls + std::string(std::strerror(-fd));
  }
  platform::UniqueFd listener(fd);
  std::string failure;
  bool probed = false;
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (fds[0].revents & POLLIN) {
      seccomp_notif n;
      std::memset(&n, 0, sizeof n);
      if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &n) != 0) continue;  // the call went away
      seccomp_notif_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.id = n.id;
      resp.flags = go_on;
      if (!probed) {
        probed = true;
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0) continue;
        // The call waits for an answer still: one that needs no going on lets the worker end.
        failure = kCannotStopCalls + std::string("a stopped call cannot go on: ") + std::strerror(errno);
        resp.flags = 0;
        resp.error = -ENOSYS;
        ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
        break;
      }
      StoppedCall call{n.data.nr, {}, static_cast<pid_t>(n.pid)};
      for (size_t i = 0; i < call.args.size(); ++i) call.args[i] = n.data.args[i];
      if (const int e = answer(call); e != 0) {
        resp.flags = 0;
        resp.error = -e;
        resp.val = -1;
      }
      ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
      continue;
    }
    if (fds[1].revents & POLLIN) break;
  }
  // A call still stopped fails once no one listens, so the worker ends.
  listener.reset();
  worker.join();
  return failure;
}

}  // namespace

const char* StoppedCall::renamed_from() const {
#ifdef __NR_rename
  if (nr == __NR_rename) return reinterpret_cast<const char*>(args[0]);
#endif
  if (nr == __NR_renameat || nr == __NR_renameat2) return reinterpret_cast<const char*>(args[1]);
  return nullptr;
}

std::optional<StoppedCall> call_in_progress(pid_t tid) {
  // "running", "-1 sp pc" outside a call, else the number, the six arguments, sp and pc.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  StoppedCall call{-1, {}};
  if (!(in >> call.nr) || call.nr < 0) return std::nullopt;
  for (auto& a : call.args) in >> std::hex >> a;
  if (!in) return std::nullopt;
  return call;
}

bool waits_in_flock_on(pid_t tid, const std::filesystem::path& path) {
  const auto call = call_in_progress(tid);
  if (!call || call->nr != __NR_flock) return false;
  std::error_code ec;
  const auto held = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(call->args[0]), ec);
  return !ec && held == std::filesystem::weakly_canonical(path, ec);
}

std::vector<long> rename_and_flock_calls() {
  return {
#ifdef __NR_rename
      __NR_rename,
#endif
      __NR_renameat, __NR_renameat2, __NR_flock};
}

int refuse_flock_as_nfs_does(const StoppedCall& call) {
  if (call.nr != __NR_flock || (call.args[1] & LOCK_EX) == 0) return 0;
  // "flags:\t0100000": the descriptor's open flags, in octal.
  std::ifstream info("/proc/" + std::to_string(call.tid) + "/fdinfo/" + std::to_string(call.args[0]));
  for (std::string word; info >> word;) {
    if (word != "flags:") continue;
    unsigned long flags = 0;
    if (!(info >> std::oct >> flags)) return 0;
    return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
  }
  return 0;
}

std::string run_stopping_at(const std::vector<long>& calls, const std::function<void()>& work,
                            const std::function<void(const StoppedCall&)>& at_call, uint32_t go_on) {
  return run_gate(
      calls, work,
      [&](const StoppedCall& call) {
        at_call(call);
        return 0;
      },
      go_on);
}

std::string run_answering(const std::vector<long>& calls, const std::function<void()>& work,
                          const std::function<int(const StoppedCall&)>& answer) {
  return run_gate(calls, work, answer, kGoOn);
}

}  // namespace quorvel::testing

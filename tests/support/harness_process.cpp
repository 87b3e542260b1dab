/*
 * Drives a harness child over three pipes: requests go out as JSON lines on its stdin, and each
 * line read back from stdout is sorted into a ready flag, a list of events or a queue of answers
 * awaiting their id. Whichever method is waiting stores lines meant for the others, and answer and
 * wait_event look in those stores before reading more. Callers wait_ready first, then call or
 * send_line, and end with finish or kill9.
 */
#include "support/harness_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/eventually.h"

extern char** environ;

namespace quorvel::test {

HarnessProcess::HarnessProcess(Options o) {
  // Every pipe is close-on-exec; dup2 onto 0, 1 and 2 gives the child copies without that flag, so
  // only its three standard streams survive the exec.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args = {QV_HARNESS_PATH, "--data-dir",    o.data_dir.string(), "--audio",
                                   o.audio,         "--credentials", o.credentials};
  if (!o.ca_file.empty()) {
    args.push_back("--ca-file");
    args.push_back(o.ca_file);
  }
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  if (o.hold_uploads) args.push_back("--hold-uploads");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (auto& [k, v] : o.env)
      if (kv.rfind(k + "=", 0) == 0) overridden = true;
    if (!overridden) envs.push_back(kv);
  }
  for (auto& [k, v] : o.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends; otherwise stdout would never report end of file after the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

HarnessProcess::~HarnessProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

bool HarnessProcess::pump(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left < 0) left = 0;
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = poll(p, 2, static_cast<int>(left));
  // Returns false on timeout or poll error; read_line tells these apart from end of file only by
  // checking the clock.
  if (n <= 0) return false;
  char buf[65536];
  bool out_open = true;
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is read too, so end of stream shows up as a zero-byte read; only stdout's end makes
    // the result false.
    if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t r = read(p[i].fd, buf, sizeof buf);
    if (r > 0) (i == 0 ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(r));
    else if (r == 0 && i == 0) out_open = false;
  }
  return out_open;
}

bool HarnessProcess::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      // The newline is dropped; a last line without one is never returned.
      line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // stdout closed: no more lines
      if (out_buf_.find('\n') == std::string::npos) return false;
    }
  }
}

// An object with an event key counts as an event even if it also has ready; anything else, answers
// included, goes to pending. Always returns true.
static bool classify(const Json& j, std::deque<Json>& pending, std::vector<Json>& events, bool& ready) {
  if (j.contains("event")) {
    events.push_back(j);
    return true;
  }
  if (j.contains("ready")) {
    ready = true;
    return true;
  }
  pending.push_back(j);
  return true;
}

bool HarnessProcess::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (!ready_) {
    if (!read_line(line, deadline)) return false;
    // Lines that are not JSON are skipped; answers and events that arrive before ready are kept
    // for later.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) classify(j, pending_, events_, ready_);
  }
  return true;
}

Json HarnessProcess::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  return call_text(cmd, json::dump(args), timeout);
}

Json HarnessProcess::call_text(const std::string& cmd, const std::string& args_json,
                               std::chrono::milliseconds timeout) {
  long id = next_id_++;
  // cmd is quoted by the JSON writer but args_json is spliced in as given: call_text("ping", "{}")
  // with next id 3 sends {"id":3,"cmd":"ping","args":{}}.
  return call_line(
      "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json::dump(Json(cmd)) + ",\"args\":" + args_json + "}", timeout);
}

Json HarnessProcess::call_line(const std::string& line, std::chrono::milliseconds timeout) {
  const Json sent = Json::parse(line, nullptr, false);
  // A line that is not an object with an id waits for an answer whose id is null.
  const Json id = sent.is_object() && sent.contains("id") ? sent["id"] : Json();
  const std::string s = line + "\n";
  // A single write call; a partial write counts as failure, unlike send_line, which loops.
  if (write(in_fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
    return Json{{"harness_error", "write failed"}};
  return answer(id, timeout);
}

Json HarnessProcess::answer(const Json& id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if ((*it)["id"] == id) {
        Json r = *it;
        pending_.erase(it);
        return r;
      }
    std::string got;
    if (!read_line(got, deadline)) return Json{{"harness_error", "no answer"}};
    Json j = Json::parse(got, nullptr, false);
    if (!j.is_discarded()) classify(j, pending_, events_, ready_);
  }
}

bool HarnessProcess::send_line(const std::string& line) {
  const std::string s = line + "\n";
  for (size_t done = 0; done < s.size();) {
    ssize_t w = write(in_fd_, s.data() + done, s.size() - done);
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

std::optional<Json> HarnessProcess::call_until(const std::string& cmd, const std::function<bool(const Json&)>& done,
                                               std::chrono::milliseconds timeout) {
  // r keeps the latest answer; a harness_error also ends the retries, so a dead process gives
  // nullopt instead of being polled until the deadline.
  Json r;
  if (eventually([&] { return done(r = call(cmd)) || r.contains("harness_error"); }, timeout) &&
      !r.contains("harness_error"))
    return r;
  return std::nullopt;
}

std::vector<Json> HarnessProcess::events() {
  std::string line;
  // Takes in what has arrived by now (a short wait lets a pending line land).
  while (read_line(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) classify(j, pending_, events_, ready_);
  }
  return events_;
}

std::optional<Json> HarnessProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Events passed over are claimed too: after events a then b, wait_event("b") moves past a, and
    // a later wait_event("a") will not find it.
    for (; events_claimed_ < events_.size(); ++events_claimed_)
      if (events_[events_claimed_]["event"] == name) return events_[events_claimed_++];
    std::string line;
    if (!read_line(line, deadline)) return std::nullopt;
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) classify(j, pending_, events_, ready_);
  }
}

int HarnessProcess::finish(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    // Closing stdin gives the child end of file on its input.
    close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      events();
      return status_;
    }
    // Output keeps being drained while waiting, so the child is not stuck writing to a full pipe.
    pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
  kill9();
  return status_;
}

void HarnessProcess::kill9() {
  if (exited_) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  exited_ = true;
}

std::string HarnessProcess::stderr_text() {
  char buf[65536];
  for (;;) {
    ssize_t r = read(err_fd_, buf, sizeof buf);
    // Stops at end of file or when the non-blocking pipe is empty; pump may already have put
    // earlier stderr into err_buf_.
    if (r <= 0) break;
    err_buf_.append(buf, static_cast<size_t>(r));
  }
  return err_buf_;
}

}  // namespace quorvel::test

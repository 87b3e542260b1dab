// Runs quorvel-harness as a child process and talks JSON lines with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace quorvel::test {

class HarnessProcess {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::string audio = "fake";
    std::string credentials = "memory";
    std::string ca_file;
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    std::vector<std::string> extra_args;                   // further options, as given
    bool hold_uploads = false;                             // the upload worker waits for harness:release_uploads
  };
  explicit HarnessProcess(Options o);
  ~HarnessProcess();

  // Waits for {"ready":true}; false when the process ended first (see stderr_text()).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends one call and waits for its answer line ({"id":N,"ok":..} or {"id":N,"err":..}).
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same with the argument object given as raw JSON text (e.g. with a key twice).
  Json call_text(const std::string& cmd, const std::string& args_json,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes one raw request line (without its newline) and returns at once; several lines joined by
  // newlines go out in one write.
  bool send_line(const std::string& line);
  // Waits for the answer that carries this id (of a line sent with send_line).
  Json answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends one raw request line (any envelope, even a wrongly typed one) and waits for the answer
  // that carries the line's "id".
  Json call_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Calls `cmd` again and again until `done` holds for its answer, and returns that answer;
  // nullopt after the (generous) deadline.
  std::optional<Json> call_until(const std::string& cmd, const std::function<bool(const Json&)>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every event seen so far, in order; wait_event blocks until one with that name arrives.
  std::vector<Json> events();
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes stdin and waits for the exit status (the raw waitpid status).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill9();
  pid_t pid() const { return pid_; }
  std::string stderr_text();

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  bool pump(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_buf_, err_buf_;
  std::deque<Json> pending_;  // answers not yet claimed
  std::vector<Json> events_;
  size_t events_claimed_ = 0;
  long next_id_ = 1;
  bool ready_ = false;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace quorvel::test

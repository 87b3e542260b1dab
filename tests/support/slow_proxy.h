// A local CONNECT proxy in front of a slow line, as an office's proxy before a thin uplink: it takes
// up to `buffer_bytes` of what a client sends at once (acknowledged at loopback speed) and forwards
// it to the server at `bytes_per_s`; answers come back unpaced. Tunnels lead to 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class SlowProxy {
 public:
  SlowProxy(size_t buffer_bytes, size_t bytes_per_s);
  ~SlowProxy();
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  size_t tunnels() const;

 private:
  void serve(int fd);
  void relay(int client, int upstream);

  const size_t buffer_bytes_, bytes_per_s_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  size_t tunnels_ = 0;
};

}  // namespace quorvel::testing

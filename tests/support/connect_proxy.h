// A local HTTP proxy for CONNECT tunnels, as an office runs one: it counts the CONNECTs, can ask for
// a password (407 unless the request carries the expected Proxy-Authorization) or refuse tunnels
// with a status, and otherwise tunnels to the named port on 127.0.0.1. Beside it a proxy resolver
// that answers what it is told, for every address.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/proxy.h"

namespace quorvel::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" before the host when given.
  std::string url(const std::string& userinfo = {}) const;

  // From now on a CONNECT without "Proxy-Authorization: Basic" of `user_password` gets a 407;
  // nullopt lets every CONNECT through again.
  void require_credentials(std::optional<std::string> user_password);
  // From now on a tunnel takes up to `buffer_bytes` of what the client sends at once (acknowledged at
  // loopback speed) and forwards it at `bytes_per_s`, as a proxy before a slow line; answers come
  // back unpaced.
  void pace_uploads(size_t buffer_bytes, size_t bytes_per_s);
  // Answers the next `times` CONNECTs with `status` (-1: all of them from now on).
  void refuse(int status, int times = -1);

  size_t connects() const;                   // CONNECT requests seen
  size_t tunnels() const;                    // of them, tunnels opened
  std::vector<std::string> targets() const;  // "host:port" of every CONNECT, in order

 private:
  void serve(int fd);
  void relay(int client, int upstream);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::optional<std::string> credentials_;
  std::optional<std::pair<size_t, size_t>> pace_;  // buffer bytes, bytes a second
  int refuse_status_ = 0;
  int refuse_times_ = 0;
  std::vector<std::string> targets_;
  size_t tunnels_ = 0;
};

// The desktop's answer, fixed, for every address: one proxy URL with a proxy setting of the
// desktop's own ("" for a direct connection, nullopt for a failed lookup), or a whole answer.
class FixedProxy final : public platform::ProxyResolver {
 public:
  explicit FixedProxy(std::optional<std::string> proxy) {
    answer_.desktop.own = true;
    if (!proxy) answer_.error = "no answer";
    else answer_.proxies = {proxy->empty() ? "direct://" : *proxy};
  }
  explicit FixedProxy(platform::ProxyAnswer answer) : answer_(std::move(answer)) {}
  platform::ProxyAnswer lookup(const std::string& url, std::stop_token) const override {
    std::lock_guard lk(mu_);
    asked_.push_back(url);
    return answer_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  platform::ProxyAnswer answer_;
  mutable std::vector<std::string> asked_;
};

}  // namespace quorvel::testing

/*
 * Runs a loopback CONNECT proxy that throttles the client-to-server direction. An accept thread
 * starts one worker per connection. Each worker runs serve, which parses the request head,
 * connects upstream and hands both sockets to relay. Every live socket sits in open_fds_ under
 * mu_, so the destructor can shut them down to unblock workers before joining them. Workers remove
 * and close their own sockets under the same lock.
 */
#include "support/slow_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {
namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. A zero or
    // negative return counts as failure.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

SlowProxy::SlowProxy(size_t buffer_bytes, size_t bytes_per_s) : buffer_bytes_(buffer_bytes), bytes_per_s_(bytes_per_s) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("slow proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

SlowProxy::~SlowProxy() {
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // The accept thread is joined before workers_ is swapped out, so no worker can be added after
  // the swap.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Shutdown rather than close wakes workers blocked in recv or poll and leaves the descriptors
    // for them to close in forget.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string SlowProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t SlowProxy::tunnels() const {
  std::lock_guard lk(mu_);
  return tunnels_;
}

void SlowProxy::serve(int fd) {
  auto forget = [&](int f) {
    std::lock_guard lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), f), open_fds_.end());
    ::close(f);
  };
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, or until 16 KiB. A head that reaches the cap
  // without one leaves end at npos and gets the 502.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return forget(fd);
    head.append(buf, size_t(n));
  }
  const size_t end = head.find("\r\n\r\n");
  const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t colon = target.rfind(':');
  int upstream = -1;
  if (end != std::string::npos && head.rfind("CONNECT ", 0) == 0 && colon != std::string::npos &&
      target.substr(0, colon) == "127.0.0.1") {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::atoi(target.substr(colon + 1).c_str())));
    if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(upstream);
      upstream = -1;
    }
  }
  if (upstream < 0) {
    write_all(fd, "HTTP/1.1 502 No\r\nContent-Length: 0\r\n\r\n", 38);
    return forget(fd);
  }
  {
    std::lock_guard lk(mu_);
    ++tunnels_;
    open_fds_.push_back(upstream);
  }
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (write_all(fd, ok, sizeof ok - 1)) relay(fd, upstream);
  forget(upstream);
  forget(fd);
}

// The client's bytes go into the buffer as fast as they come while it has room, and out to the
// server at the line's pace; the server's bytes go straight back.
void SlowProxy::relay(int client, int upstream) {
  using Clock = std::chrono::steady_clock;
  std::string held;
  auto last = Clock::now();
  double credit = 0;  // bytes the line may carry now; an idle line saves up a tenth of a second
  bool client_done = false;
  char buf[16 * 1024];
  for (;;) {
    // While held is full or the client has finished, the client is not polled for input, so its
    // further bytes wait in the socket until relay drains held.
    const bool room = !client_done && held.size() < buffer_bytes_;
    pollfd p[2] = {{client, short(room ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
    // The 10 ms timeout while bytes are held lets credit build up and be spent between reads. An
    // idle tunnel wakes every 200 ms.
    if (::poll(p, 2, held.empty() ? 200 : 10) < 0) return;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, std::min(sizeof buf, buffer_bytes_ - held.size()), 0);
      if (n <= 0) client_done = true;
      else held.append(buf, size_t(n));
    }
    if (p[0].revents & POLLNVAL || p[1].revents & POLLNVAL) return;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(client, buf, size_t(n))) return;
    }
    const auto now = Clock::now();
    // Credit grows by elapsed seconds times the rate and is capped at a tenth of a second plus one
    // buffer: at 1,000,000 B/s the cap is 100,000 + 16,384 = 116,384 bytes.
    credit = std::min(credit + std::chrono::duration<double>(now - last).count() * double(bytes_per_s_),
                      double(bytes_per_s_) / 10 + double(sizeof buf));
    last = now;
    if (credit >= 1 && !held.empty()) {
      const size_t n = std::min(size_t(credit), held.size());
      if (!write_all(upstream, held.data(), n)) return;
      held.erase(0, n);
      credit -= double(n);
    }
    if (client_done && held.empty()) return;
  }
}

}  // namespace quorvel::testing

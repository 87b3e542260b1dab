#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/update_package.h"

namespace quorvel::testing {
namespace {

// Loops over partial sends and returns false on the first error or zero-byte send. MSG_NOSIGNAL
// turns a write to a closed peer into an error return instead of a SIGPIPE.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// Lowercases a copy so header names compare without case; the cast through unsigned char keeps
// tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A whole reply head for a refusal: status line, a Basic challenge only for 407, an empty body and
// Connection: close, since the socket is closed right after sending it.
std::string status_reply(int status) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 407 ? " Proxy Authentication Required" : " No");
  head += "\r\n";
  if (status == 407) head += "Proxy-Authenticate: Basic realm=\"office\"\r\n";
  return head + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// The client's bytes go into the buffer as fast as they come while it has room, and out to the
// server at the line's pace; the server's bytes go straight back.
void paced_relay(int client, int upstream, size_t buffer_bytes, size_t bytes_per_s) {
  using Clock = std::chrono::steady_clock;
  // Client bytes accepted but not yet forwarded; reads are sized so this never exceeds
  // buffer_bytes.
  std::string held;
  auto last = Clock::now();
  double credit = 0;  // bytes the line may carry now; an idle line saves up a tenth of a second
  bool client_done = false;
  char buf[16 * 1024];
  for (;;) {
    // Once the buffer is full the client is not polled, so its sends block and back pressure
    // builds as it would behind a slow line.
    const bool room = !client_done && held.size() < buffer_bytes;
    pollfd p[2] = {{client, short(room ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
    // Polls every 10 ms while bytes wait so credit is spent promptly; 200 ms when nothing is held.
    if (::poll(p, 2, held.empty() ? 200 : 10) < 0) return;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, std::min(sizeof buf, buffer_bytes - held.size()), 0);
      // EOF or error from the client only stops reading; what is already held is still forwarded
      // before the relay ends.
      if (n <= 0) client_done = true;
      else held.append(buf, size_t(n));
    }
    if (p[0].revents & POLLNVAL || p[1].revents & POLLNVAL) return;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The server's bytes go back unpaced; its EOF, an error or a failed write ends the relay at
      // once.
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(client, buf, size_t(n))) return;
    }
    const auto now = Clock::now();
    // Credit grows by elapsed seconds times the rate, capped at a tenth of a second's worth plus
    // one read buffer. Example: at 10000 bytes/s, 25 ms adds 250 bytes, and the cap is 1000 +
    // 16384 = 17384.
    credit = std::min(credit + std::chrono::duration<double>(now - last).count() * double(bytes_per_s),
                      double(bytes_per_s) / 10 + double(sizeof buf));
    last = now;
    if (credit >= 1 && !held.empty()) {
      // Only whole bytes go out; the fractional remainder of credit carries over to the next turn.
      const size_t n = std::min(size_t(credit), held.size());
      if (!write_all(upstream, held.data(), n)) return;
      held.erase(0, n);
      credit -= double(n);
    }
    if (client_done && held.empty()) return;
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  // sin_port stays zero from a{}, so the kernel picks a free port, which getsockname reads back
  // into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("connect proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  // The accept thread waits on both the listener and the stop pipe; any event on the pipe makes it
  // return, even with connections still queued.
  accept_thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // The socket is listed under mu_ before its worker starts, so the destructor's shutdown
      // always reaches it.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  // One byte only has to make the pipe readable; the write's result is discarded.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // Joining the accept thread first means workers_ cannot grow after it is swapped out below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Wakes every relay; each closes its own sockets.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joins happen outside mu_ because each worker's forget() takes mu_ before it can finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // The listener and pipe close last, after every thread that polls them has ended.
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string ConnectProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

void ConnectProxy::require_credentials(std::optional<std::string> user_password) {
  std::lock_guard lk(mu_);
  credentials_ = std::move(user_password);
}

void ConnectProxy::pace_uploads(size_t buffer_bytes, size_t bytes_per_s) {
  std::lock_guard lk(mu_);
  pace_ = {buffer_bytes, bytes_per_s};
}

void ConnectProxy::refuse(int status, int times) {
  std::lock_guard lk(mu_);
  refuse_status_ = status;
  refuse_times_ = times;
}

size_t ConnectProxy::connects() const {
  std::lock_guard lk(mu_);
  // One entry per CONNECT, refused or not; requests with other methods are not counted.
  return targets_.size();
}

size_t ConnectProxy::tunnels() const {
  std::lock_guard lk(mu_);
  return tunnels_;
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}

void ConnectProxy::serve(int fd) {
  int upstream = -1;
  auto forget = [&](int f) {
    std::lock_guard lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), f), open_fds_.end());
    ::close(f);
  };
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head; 16 KiB without one ends the connection at the
  // check below.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return forget(fd);
    head.append(buf, size_t(n));
  }
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return forget(fd);
  // Bytes the client sent after the head; they are forwarded to the server once the tunnel is up.
  const std::string rest = head.substr(end + 4);
  // Keeps the last header line's CRLF so the header loop finds an end for every line.
  head.resize(end + 2);

  // "CONNECT host:port HTTP/1.1", then the header lines.
  const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::string> authorization;
  // Walks the header lines after the request line; a later Proxy-Authorization overwrites an
  // earlier one, with leading spaces trimmed.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t eol = head.find("\r\n", at);
    const std::string line = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != "proxy-authorization") continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    authorization = v;
  }
  // Non-CONNECT requests get 405 and are not recorded in targets_.
  if (method != "CONNECT") {
    write_all(fd, status_reply(405));
    return forget(fd);
  }

  int status = 0;
  {
    std::lock_guard lk(mu_);
    targets_.push_back(target);
    // A refusal takes precedence over credentials. A negative count never runs out; refuse(503, 2)
    // answers the next two CONNECTs with 503, then the third goes through the usual checks.
    if (refuse_times_ != 0) {
      status = refuse_status_;
      if (refuse_times_ > 0) --refuse_times_;
    } else if (credentials_ && authorization != "Basic " + base64(*credentials_)) {
      status = 407;
    }
  }
  // Splits at the last colon; a target with no colon leaves host empty and is refused with 403
  // below.
  const size_t colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : target.substr(0, colon);
  // Tunnels lead to the tests' own servers only.
  if (status == 0 && host != "127.0.0.1" && host != "localhost") status = 403;
  if (status == 0) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(std::atoi(target.substr(colon + 1).c_str())));
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (upstream >= 0) ::close(upstream);
      upstream = -1;
      status = 502;
    }
  }
  if (status != 0) {
    write_all(fd, status_reply(status));
    return forget(fd);
  }
  {
    std::lock_guard lk(mu_);
    ++tunnels_;
    // Listed so the destructor's shutdown also wakes a relay waiting on the upstream side.
    open_fds_.push_back(upstream);
  }
  // Relaying starts only after the 200 is sent and the early bytes forwarded; if either write
  // fails, both sockets are closed.
  if (write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && write_all(upstream, rest)) relay(fd, upstream);
  forget(upstream);
  forget(fd);
}

// Copies both ways until either side ends.
void ConnectProxy::relay(int client, int upstream) {
  // The pace is read once at tunnel start, so pace_uploads affects only tunnels opened afterwards.
  std::optional<std::pair<size_t, size_t>> pace;
  {
    std::lock_guard lk(mu_);
    pace = pace_;
  }
  if (pace) return paced_relay(client, upstream, pace->first, pace->second);
  char buf[16 * 1024];
  for (;;) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    // Each ready side is read once per poll and written to the other; EOF, error or a failed write
    // on either side ends both directions.
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(p[1 - i].fd, buf, size_t(n))) return;
    }
  }
}

}  // namespace quorvel::testing

#include "pace.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorvel::api {

// The sockets libcurl holds open, kept so that a transfer can ask the kernel about its own one, also
// when it reuses a connection another transfer opened. A socket leaves the book before it is closed,
// so a number in it is never one that was given out again.
namespace {

struct SocketBook {
  std::mutex mu;
  std::vector<curl_socket_t> open;
};

SocketBook& socket_book() {
  static auto* book = new SocketBook();  // sockets may close after static destruction began
  return *book;
}

}  // namespace

int note_socket(void*, curl_socket_t fd, curlsocktype) {
  SocketBook& b = socket_book();
  std::lock_guard lk(b.mu);
  b.open.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int forget_socket(void*, curl_socket_t fd) {
  SocketBook& b = socket_book();
  std::lock_guard lk(b.mu);
  std::erase(b.open, fd);
  return ::close(fd);
}

namespace {

// "address port" of a socket's own or its peer's end.
std::string endpoint(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? getpeername(fd, sa, &n) : getsockname(fd, sa, &n)) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    port = ntohs(in6.sin6_port);
  } else {
    return {};
  }
  return fmt::format("{} {}", ip, port);
}

}  // namespace

// The bytes the transfer's connection has handed to the kernel that the peer has not acknowledged
// yet; none while it has no connection or its socket is not in the book.
std::optional<long> unacknowledged(CURL* h) {
  char* peer_ip = nullptr;
  long peer_port = 0, own_port = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer_ip) != CURLE_OK || !peer_ip || !*peer_ip ||
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK || peer_port <= 0 ||
      curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &own_port) != CURLE_OK || own_port <= 0)
    return std::nullopt;
  const std::string want_peer = fmt::format("{} {}", peer_ip, peer_port);
  const std::string own_suffix = fmt::format(" {}", own_port);
  SocketBook& b = socket_book();
  std::lock_guard lk(b.mu);
  for (curl_socket_t fd : b.open) {
    const std::string own = endpoint(fd, false);
    if (!own.ends_with(own_suffix) || endpoint(fd, true) != want_peer) continue;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
  }
  return std::nullopt;
}

bool Pace::step(CURL* h, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow, bool answered) {
  const auto now = Clock::now();
  const std::optional<long> acked_now = unacknowledged(h);
  // Bytes arrived, the kernel took more of the request (it has room only as the peer acknowledges),
  // or the peer acknowledged some of what the kernel holds.
  const bool stirred = dlnow > dl || ulnow > ul || (acked_now && unacked && *acked_now < *unacked);
  dl = dlnow;
  ul = ulnow;
  unacked = acked_now;
  if (stirred) moved = now;
  if (!sending_from && ulnow > 0) sending_from = now;
  const bool delivered = ultotal > 0 && ulnow >= ultotal && acked_now && *acked_now == 0;
  if (!answer_from && answered) answer_from = now;
  if (!answer_from && delivered) answer_from = std::max(now, forwarded_by(ultotal));
  // Behind a proxy nothing of ours moves while it forwards: the answer limit alone bounds the wait.
  const bool waiting_behind_proxy = through_proxy && answer_s > 0 && answer_from;
  if (!waiting_behind_proxy && now - moved >= std::chrono::seconds(stall_s)) {
    end = End::Stalled;
    return false;
  }
  if (answer_s > 0 && answer_from && now - *answer_from >= std::chrono::seconds(answer_s)) {
    end = End::AnswerLate;
    return false;
  }
  return true;
}

Pace::Clock::time_point Pace::forwarded_by(curl_off_t body_bytes) const {
  const auto from = sending_from.value_or(Clock::now());
  if (!through_proxy || slowest_line_bytes_per_s <= 0) return from;
  return from + std::chrono::milliseconds(body_bytes * 1000 / slowest_line_bytes_per_s);
}

std::optional<std::string> Pace::why() const {
  if (end == End::Stalled)
    return fmt::format("Operation too slow: nothing reached the server or came back for {} seconds", stall_s);
  if (end == End::AnswerLate)
    return fmt::format("Operation timed out: the answer took longer than {} seconds after the request", answer_s);
  return std::nullopt;
}

}  // namespace quorvel::api

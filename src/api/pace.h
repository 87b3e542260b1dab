// Our own limits of a long request (an upload), in place of libcurl's speed limit, and the book of
// open sockets they ask the kernel about.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::api {

// libcurl's socket callbacks: every socket it opens is noted, and leaves the book before it closes.
int note_socket(void*, curl_socket_t fd, curlsocktype);
int forget_socket(void*, curl_socket_t fd);

// The bytes the transfer's connection has handed to the kernel that the peer has not acknowledged
// yet; none while it has no connection or its socket is not in the book.
std::optional<long> unacknowledged(CURL* h);

// libcurl's speed limit counts the bytes handed to the kernel: on a slow uplink the kernel takes the
// last megabytes at once and the counter stands still while the server is still receiving them.
struct Pace {
  using Clock = std::chrono::steady_clock;
  long stall_s = 0;   // nothing moved for this long ends the transfer; 0: libcurl's own limits apply
  long answer_s = 0;  // the answer phase's limit; 0: none
  // Through a proxy our own socket is emptied at the proxy's speed while the proxy may still be
  // forwarding the body: the answer limit starts no sooner than the body could have crossed a line
  // this slow, counted from the first byte sent; 0: it starts once the proxy has acknowledged all.
  bool through_proxy = false;
  long slowest_line_bytes_per_s = 0;
  std::optional<Clock::time_point> sending_from;
  Clock::time_point moved = Clock::now();
  curl_off_t ul = 0, dl = 0;
  std::optional<long> unacked;
  std::optional<Clock::time_point> answer_from;  // when the request had reached the server
  enum class End { None, Stalled, AnswerLate } end = End::None;

  // One progress report of the transfer; false ends it. `answered`: the final answer's head arrived.
  bool step(CURL* h, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow, bool answered);
  // When a body of this size has crossed the slowest line behind a proxy, at the latest.
  Clock::time_point forwarded_by(curl_off_t body_bytes) const;
  // Why the pace ended the transfer, as its error text; none when it did not.
  std::optional<std::string> why() const;
};

}  // namespace quorvel::api

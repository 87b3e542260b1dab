// The HTTPS transport of the server client: one shared libcurl connection cache, a fixed identity
// and time-out, and trust in the built-in public roots only (plus an explicit extra CA in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../error.h"
#include "../platform/proxy.h"
#include "failure.h"

struct x509_store_st;

namespace quorvel::api {

class ProxyChoice;

struct HttpOptions {
  long timeout_ms = 30'000;
  // The connection phase (TCP and TLS handshake) of every request, also of one without a total limit.
  long connect_timeout_ms = 30'000;
  // Extra trusted CA (PEM), added to the built-in roots. Empty in the program.
  std::string extra_ca_pem;
  // Asked for the requests' proxy (see ProxyChoice); without one libcurl's own defaults apply.
  std::shared_ptr<const platform::ProxyResolver> proxy;
};

// One multipart form part: text, or a file streamed from disk.
struct FormPart {
  std::string name;
  std::string data;                           // text content
  std::optional<std::filesystem::path> file;  // streamed file content when set
  uint64_t file_size = 0;                     // declared length of the file part
  std::string filename;                       // file parts only
  std::string content_type;                   // file parts only
};

// Answers above this size are refused rather than held in memory.
inline constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::vector<FormPart>> form;
  long timeout_ms = 0;  // 0: the client's own
  // When set, the request has no total time-out: it fails once nothing moved for this many seconds,
  // counted by what the server acknowledged, not by what the kernel took, so a long upload on a slow
  // line goes on as long as it moves.
  long stall_timeout_s = 0;
  // With a stall limit: once the whole request has reached the server (or its answer began), the
  // answer must be complete within this many seconds; 0: no such limit.
  long answer_timeout_s = 0;
  // Through a proxy, which takes the body faster than it forwards it: the answer limit starts no
  // sooner than the whole request could have crossed a line this slow (bytes a second); 0: at once.
  long slowest_line_bytes_per_s = 0;
  // A redirect is followed only within the request's origin (scheme, host and port); one to another
  // origin is refused before anything goes there. Off only for requests that carry nothing of the user's.
  bool redirects_within_origin = true;
  size_t max_response_bytes = kMaxResponseBytes;

  bool has_header(std::string_view name) const;
  void set_json_body(std::string text);  // adds Content-Type application/json when none is set
};

// What came back. `aborted_at_headers`: the body was deliberately not read (see stop_for).
struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_failed = false;  // the transfer broke after the headers
  std::string body_error;
  std::optional<std::string> retry_after;  // the answer's Retry-After value, as sent
};

// A streamed download: the body goes to `on_chunk` piece by piece instead of into memory.
struct DownloadRequest {
  std::string url;
  long connect_timeout_ms = 30'000;
  // The transfer fails when fewer than one byte arrives within this many seconds.
  long stall_timeout_s = 60;
  // Called once when a 2xx head has arrived, with the announced length; false ends the transfer.
  std::function<bool(std::optional<uint64_t> content_length)> on_start;
  // Called per received piece of a 2xx body; false ends the transfer.
  std::function<bool(const char* data, size_t n)> on_chunk;
};

struct DownloadResult {
  long status = 0;       // the final status; the body was streamed only for 2xx
  bool aborted = false;  // a callback ended the transfer
};

enum class BodyPolicy {
  ReadUnlessUnauthorized,  // a 401 is answered from its status line alone
  SkipOnSuccess,           // 2xx and 401 are answered without reading the body
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures come back as the libcurl description (no prefix).
  tl::expected<HttpResponse, TransportError> send(const HttpRequest& req, BodyPolicy policy) const;

  // Streams a GET's body; transport failures (a dropped or stalled transfer among them) come back
  // as the libcurl description.
  tl::expected<DownloadResult, TransportError> download(const DownloadRequest& req) const;

  const std::string& user_agent() const { return user_agent_; }

 private:
  void prepare(void* easy, const std::string& url, char* errbuf) const;
  HttpClient() = default;
  struct Share;
  std::unique_ptr<Share> share_;
  x509_store_st* trust_ = nullptr;  // shared by the process's clients, never freed
  std::string user_agent_;
  long timeout_ms_ = 30'000;
  long connect_timeout_ms_ = 30'000;
  std::unique_ptr<ProxyChoice> proxy_;
};

// How often the trusted roots were parsed in this process: once per distinct extra CA.
size_t trust_store_parses();

// A request that libcurl may send again by itself: it does so, unasked, when a kept-alive connection
// dies before an answer arrives, also after the whole request went out and the server may have
// acted on it. Safe for the idempotent methods and for requests that carry an idempotency key;
// every other request goes out once and fails with the transport's error instead.
bool may_resend(const HttpRequest& req);

// The wait a Retry-After value asks for: delay-seconds (digits only) or an HTTP-date (IMF-fixdate,
// RFC 850 or asctime form, GMT) counted from `now`; a date in the past waits 0. Surrounding blanks
// are allowed, anything else makes the value unusable. Huge numbers saturate.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// Headers whose values come from outside (tokens, keys) must not carry control characters.
bool valid_header_value(std::string_view v);

}  // namespace quorvel::api

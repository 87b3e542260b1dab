// The program's one client of the server: URL joining, JSON bodies, the bearer header, sending,
// mapping refusals and error answers to AppError, and the authorised send that refreshes an
// expired or refused token and tries once more. Copies share everything but the base URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../error.h"
#include "../json.h"
#include "../logging.h"
#include "../session_store/token_cell.h"
#include "../time.h"
#include "http.h"
#include "records.h"

namespace quorvel::session_store {
class CredentialBackend;
}

namespace quorvel::api {

inline constexpr const char* kTargetClient = "quorvel_desktop_lib::api::client";

struct ClientOptions {
  // Where refreshed tokens are stored.
  std::shared_ptr<session_store::CredentialBackend> store;
  const timeutil::Clock* clock = &timeutil::system_clock();
  // The client's total time-out and connection time-out, and an extra trusted CA (tests and the
  // harness only).
  HttpOptions http;
  // An upload has no total time-out (an hour of audio on a slow uplink takes long); it fails once
  // fewer than one byte a second moved for this long, which also covers the server's time to
  // answer after the last byte.
  long upload_stall_timeout_s = 120;
  // Once the whole upload has reached the server, its answer must be complete within this long.
  long upload_answer_timeout_s = 60;
  // Through a proxy the answer limit starts only once the upload could have crossed a line of
  // 16 kbit/s behind it: a server that never answers ends an upload of B bytes at most
  // upload_answer_timeout_s after B / this many seconds from its first byte (or after its last byte
  // reached the proxy, when that is later).
  long upload_slowest_line_bytes_per_s = 2'000;
};

// "HTTP 404 Not Found: CODE: message" or "HTTP 404 Not Found: <body>"; keeps status and code.
AppError map_http_error(long status, const std::string& body);
// "404 Not Found"; "599 <unknown status code>" for numbers without a registered phrase.
std::string status_line(long status);
std::string bearer_header(const std::string& token);

// How much of a summary answer is read: the largest edit the client sends (its shortest answer
// within kMaxResponseBytes), a structure the server may make as large as that text, and 1 MiB for
// the names and any other members it adds.
inline constexpr size_t kMaxSummaryResponseBytes = 2 * kMaxResponseBytes + 1024 * 1024;

// One path segment made from an id of the page or the server: percent-encoded; an empty id, "."
// and ".." are refused with InvalidInput before anything is sent.
Result<std::string> path_segment(std::string_view id);

class ApiClient {
 public:
  static Result<ApiClient> create(std::string base_url, session_store::TokenCell access_token,
                                  session_store::TokenCell refresh_token, ClientOptions opts = {});

  // A copy with its own base URL and everything else shared.
  ApiClient clone() const { return *this; }

  const std::string& base_url() const { return base_url_; }
  void set_base_url(std::string url);
  std::string join(std::string_view path) const { return base_url_ + std::string(path); }

  const session_store::TokenCell& access_token() const { return access_token_; }
  const session_store::TokenCell& refresh_token() const { return refresh_token_; }
  const session_store::TokenCell& api_key() const { return api_key_; }
  const std::shared_ptr<session_store::CredentialBackend>& store() const { return store_; }
  // One refresh at a time across every copy; sign-in and sign-out hold it too.
  std::unique_lock<std::mutex> lock_refresh() const { return std::unique_lock<std::mutex>(*refresh_lock_); }
  std::optional<std::chrono::steady_clock::time_point> expires_at() const;

  // Building and sending.
  HttpRequest request(std::string method, std::string url) const;
  void authorize(HttpRequest& req) const;
  template <class T>
  Result<T> send_json(const HttpRequest& req) const;
  VoidResult send_no_content(const HttpRequest& req) const;
  using Builder = std::function<HttpRequest(const std::string& url)>;
  template <class T>
  Result<T> send_authed(const std::string& url, const Builder& build) const;
  VoidResult send_authed_no_content(const std::string& url, const Builder& build) const;
  // Runs `attempt` (a send with the current token); when the server answers 401, refreshes the
  // tokens once (unless another caller already did) and runs it again.
  template <class R, class Attempt>
  R with_refresh(const Attempt& attempt) const;

  // Tokens.
  void ensure_fresh_token() const;
  VoidResult refresh_tokens(std::optional<std::string> stale) const;
  void set_expiry(int64_t expires_in) const;

  // Requests.
  VoidResult request_magic_link(const std::string& email) const;
  Result<TokenResponse> verify_magic_link(const std::string& token) const;
  VoidResult logout(const std::string& refresh_token) const;
  Result<MeResponse> me() const;
  Result<HandoverUrl> handover(const std::optional<std::string>& path) const;
  Result<std::vector<RecordingResource>> list_recordings(uint32_t limit) const;
  Result<SummaryOut> get_summary(const std::string& remote_id) const;
  // An edit whose read-back could not fit in an answer (kMaxResponseBytes) is refused with
  // InvalidInput before anything is sent.
  Result<SummaryOut> update_summary(const std::string& remote_id, const std::string& markdown) const;
  Result<AskOut> ask(const std::string& remote_id, const std::string& question,
                     const std::vector<AskTurnIn>& history) const;
  Result<std::vector<std::string>> list_consents() const;
  Result<Json> add_consent(const std::string& name, const std::string& method) const;
  // The same request, where any 2xx answer means the consent is stored, whatever its body holds.
  VoidResult store_consent(const std::string& name, const std::string& method) const;
  Result<std::vector<std::string>> list_speaker_profiles() const;
  Result<VoiceRecognitionOut> voice_recognition() const;
  Result<RecordingEnvelope> upload_recording(const std::filesystem::path& file, const std::optional<std::string>& title,
                                             const std::optional<std::string>& metadata,
                                             const std::string& idempotency_key) const;
  Result<RecordingEnvelope> get_recording(const std::string& remote_id) const;
  VoidResult delete_recording(const std::string& remote_id) const;

  // Request builders, called again for the resend after a refresh.
  HttpRequest build_summary_update_request(const std::string& url, const std::string& markdown) const;
  HttpRequest build_ask_request(const std::string& url, const std::string& question,
                                const std::vector<AskTurnIn>& history) const;
  HttpRequest build_consent_add_request(const std::string& url, const std::string& name,
                                        const std::string& method) const;

 private:
  struct Expiry {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  ApiClient() = default;
  // Sends and gives the body text of a 2xx answer; every other outcome as its AppError.
  Result<std::string> exchange(const HttpRequest& req) const;
  // The ApiError of an answer that is neither a success nor 401, with the server's Retry-After.
  AppError refusal(const HttpResponse& resp) const;
  Result<RecordingEnvelope> upload_attempt(const std::filesystem::path& file, const std::optional<std::string>& title,
                                           const std::optional<std::string>& metadata,
                                           const std::string& idempotency_key, uint64_t size) const;

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  session_store::TokenCell access_token_;
  session_store::TokenCell refresh_token_;
  session_store::TokenCell api_key_;
  std::shared_ptr<std::mutex> refresh_lock_;
  std::shared_ptr<Expiry> expires_at_;
  std::shared_ptr<session_store::CredentialBackend> store_;
  const timeutil::Clock* clock_ = nullptr;
  long upload_stall_timeout_s_ = 120;
  long upload_answer_timeout_s_ = 60;
  long upload_slowest_line_bytes_per_s_ = 2'000;
};

// Body helpers (compact JSON, keys in byte order, Content-Type when none is set).
void with_refresh_token_body(HttpRequest& req, const std::string& refresh_token);
void with_handover_body(HttpRequest& req, const std::optional<std::string>& path);

// The "audio" part's content type by the file's extension, compared byte for byte.
std::string audio_content_type(const std::filesystem::path& file);
// The "audio" part's file name: the last path component, or "recording.bin".
std::string audio_file_name(const std::filesystem::path& file);

template <class T>
Result<T> ApiClient::send_json(const HttpRequest& req) const {
  auto body = exchange(req);
  if (!body) return fail(body.error());
  auto v = decode_body<T>(*body);
  if (!v) return fail(AppError::api("decode: error decoding response body"));
  return std::move(*v);
}

template <class R, class Attempt>
R ApiClient::with_refresh(const Attempt& attempt) const {
  ensure_fresh_token();
  auto stale = access_token_.get();
  R r = attempt();
  if (r || r.error().kind() != AppError::Kind::NotAuthenticated) return r;
  if (auto rf = refresh_tokens(std::move(stale)); !rf) return fail(rf.error());
  return attempt();
}

template <class T>
Result<T> ApiClient::send_authed(const std::string& url, const Builder& build) const {
  return with_refresh<Result<T>>([&] {
    HttpRequest req = build(url);
    authorize(req);
    return send_json<T>(req);
  });
}

}  // namespace quorvel::api

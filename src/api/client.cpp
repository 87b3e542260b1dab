/*
 * Talks to the server's /v1 API: it builds each request from a method and a path joined to the
 * base URL, with compact JSON or multipart bodies, sends it through HttpClient, and turns statuses
 * into AppError values. Calls that need a signed-in user attach the access token, or failing that
 * the API key, and run through send_authed or with_refresh with a builder that makes the request
 * inside the attempt. refresh_tokens swaps a stale token pair under a mutex, and set_expiry
 * records when the access token runs out so ensure_fresh_token can refresh ahead of time. The
 * token cells, the refresh mutex and the expiry live behind shared handles, so copies of a client
 * share them.
 */
#include "client.h"

#include <fmt/format.h>

#include <cerrno>

#include "../platform/file.h"
#include "../session_store/session.h"
#include "../utf8.h"

namespace quorvel::api {
namespace {

// Upper bound for a server-given lifetime, so a huge value cannot overflow the clock.
constexpr int64_t kMaxExpiresIn = int64_t(10) * 365 * 24 * 3600;

// Returns nullptr for any code not listed, such as 299.
const char* reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Every JSON body in this file is serialized here, and summary_read_back_size measures its answer
// with the same function.
std::string compact(const SortedJson& j) { return json::dump(j); }

}  // namespace

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_line(long status) {
  const char* p = reason_phrase(status);
  return fmt::format("{} {}", status, p ? p : "<unknown status code>");
}

std::string bearer_header(const std::string& token) { return "Bearer " + token; }

// Parses without throwing, so a body that is not JSON comes back discarded. A body of the form
// {"error":{"code":"busy","message":"later"}} with status 409 gives "HTTP 409 Conflict: busy:
// later" and keeps the code. Any other body is put whole into the message, and no code is kept.
AppError map_http_error(long status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      auto code = e->find("code");
      auto msg = e->find("message");
      if (code != e->end() && msg != e->end() && code->is_string() && msg->is_string()) {
        const auto c = code->get<std::string>();
        return AppError::api_http(fmt::format("HTTP {}: {}: {}", status_line(status), c, msg->get<std::string>()),
                                  static_cast<int>(status), c);
      }
    }
  }
  return AppError::api_http(fmt::format("HTTP {}: {}", status_line(status), body), static_cast<int>(status));
}

// Keeps the unreserved characters and percent-encodes every other byte as two upper-case hex
// digits, high half first, so "a b/c" becomes "a%20b%2Fc". Empty, "." and ".." are refused
// outright, since as a path segment they would name a different resource; "a.b" passes unchanged.
Result<std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return fail(AppError::invalid_input("Ungültige Aufnahme-ID."));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The HTTP client is created first, and its failure is returned as is. The refresh mutex and the
// expiry are allocated once here and shared by every copy of the client. Without a clock in the
// options, the system clock is used.
Result<ApiClient> ApiClient::create(std::string base_url, session_store::TokenCell access_token,
                                    session_store::TokenCell refresh_token, ClientOptions opts) {
  auto http = HttpClient::create(opts.http);
  if (!http) return fail(http.error());
  ApiClient c;
  c.set_base_url(std::move(base_url));
  c.http_ = std::move(*http);
  c.access_token_ = std::move(access_token);
  c.refresh_token_ = std::move(refresh_token);
  c.refresh_lock_ = std::make_shared<std::mutex>();
  c.expires_at_ = std::make_shared<Expiry>();
  c.store_ = std::move(opts.store);
  c.clock_ = opts.clock ? opts.clock : &timeutil::system_clock();
  c.upload_stall_timeout_s_ = opts.upload_stall_timeout_s;
  c.upload_answer_timeout_s_ = opts.upload_answer_timeout_s;
  c.upload_slowest_line_bytes_per_s_ = opts.upload_slowest_line_bytes_per_s;
  return c;
}

// Strips every trailing slash; each path passed to join in this file begins with '/'.
void ApiClient::set_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  base_url_ = std::move(url);
}

// Returns nullopt until set_expiry has run on the shared state.
std::optional<std::chrono::steady_clock::time_point> ApiClient::expires_at() const {
  std::lock_guard lk(expires_at_->mu);
  return expires_at_->at;
}

HttpRequest ApiClient::request(std::string method, std::string url) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Prefers the access token, falls back to the API key, and adds no header when both are empty.
void ApiClient::authorize(HttpRequest& req) const {
  std::optional<std::string> token = access_token_.get();
  if (!token) token = api_key_.get();
  if (token) req.headers.emplace_back("Authorization", bearer_header(*token));
}

// An unreadable body is replaced by an empty one, and readable bytes pass through lossy UTF-8
// first. A Retry-After value is read against the current wall-clock time.
AppError ApiClient::refusal(const HttpResponse& resp) const {
  AppError e = map_http_error(resp.status, resp.body_failed ? std::string() : utf8::lossy(resp.body));
  if (resp.retry_after) e.set_retry_after(parse_retry_after(*resp.retry_after, clock_->now_system()));
  return e;
}

// Sends without an Authorization header of its own; authorized calls add one before this point. A
// 401 reports not_authenticated but leaves the access token cell as it is.
Result<std::string> ApiClient::exchange(const HttpRequest& req) const {
  auto resp = http_->send(req, BodyPolicy::ReadUnlessUnauthorized);
  if (!resp) return fail(not_sent(resp.error()));
  if (resp->status == 401) {
    logging::warn(kTargetClient, "api.unauthorized");
    return fail(AppError::not_authenticated());
  }
  if (resp->status >= 200 && resp->status < 300) {
    if (resp->body_failed) return fail(AppError::api("decode: " + resp->body_error));
    return std::move(resp->body);
  }
  return fail(refusal(*resp));
}

// The body of a successful answer is not read. On 401 the access token is cleared, so a following
// refresh_tokens call sees no current token and goes on to refresh.
VoidResult ApiClient::send_no_content(const HttpRequest& req) const {
  auto resp = http_->send(req, BodyPolicy::SkipOnSuccess);
  if (!resp) return fail(not_sent(resp.error()));
  if (resp->status == 401) {
    logging::warn(kTargetClient, "api.unauthorized");
    access_token_.set(std::nullopt);
    return fail(AppError::not_authenticated());
  }
  if (resp->status >= 200 && resp->status < 300) return {};
  return fail(refusal(*resp));
}

// The request is built and authorized inside the attempt, so each time with_refresh runs the
// attempt, it carries the token current at that moment.
VoidResult ApiClient::send_authed_no_content(const std::string& url, const Builder& build) const {
  return with_refresh<VoidResult>([&] {
    HttpRequest req = build(url);
    authorize(req);
    return send_no_content(req);
  });
}

// Clamps the lifetime to between 0 and ten years: -5 expires now, and a huge value stops at ten
// years. The deadline is measured on the steady clock, so wall-clock changes do not move it.
void ApiClient::set_expiry(int64_t expires_in) const {
  const int64_t secs = std::clamp<int64_t>(expires_in, 0, kMaxExpiresIn);
  const auto at = clock_->now_steady() + std::chrono::seconds(secs);
  std::lock_guard lk(expires_at_->mu);
  expires_at_->at = at;
}

// Does nothing while no expiry is known. A token expiring in 45 s is refreshed, while one with 90
// s left is not. The current token is passed as the stale one, and the result is ignored.
void ApiClient::ensure_fresh_token() const {
  auto at = expires_at();
  if (!at) return;
  if (clock_->now_steady() + std::chrono::seconds(60) < *at) return;
  (void)refresh_tokens(access_token_.get());
}

// The lock is held for the whole call, network round trip included, so concurrent callers queue
// here. A token that differs from stale means another caller has already refreshed, so this
// returns success without a request. With stale empty, a present token also returns at once, so a
// refresh only happens when no token is held or the held one equals stale.
VoidResult ApiClient::refresh_tokens(std::optional<std::string> stale) const {
  auto lk = lock_refresh();
  const auto current = access_token_.get();
  if (current && (!stale || *current != *stale)) return {};
  const auto rt = refresh_token_.get();
  if (!rt) {
    access_token_.set(std::nullopt);
    return fail(AppError::not_authenticated());
  }
  HttpRequest req = request("POST", join("/v1/auth/refresh"));
  with_refresh_token_body(req, *rt);
  auto answer = send_json<TokenResponse>(req);
  if (answer) {
    set_expiry(answer->expires_in);
    // A sign-in or sign-out in between owns the cells now.
    if (access_token_.get() != current) {
      if (access_token_.get()) return {};
      return fail(AppError::not_authenticated());
    }
    // Writes the new pair through the store and into the cells.
    auto stored =
        session_store::store_tokens(store_, access_token_, refresh_token_, answer->access_token, answer->refresh_token);
    if (!stored) {
      // The server has rotated the pair: the old refresh token is spent, so keep the new ones.
      logging::warn(kTargetClient, "auth.refresh.store_failed; using new tokens in memory",
                    {{"error", stored.error()}});
      access_token_.set(answer->access_token);
      refresh_token_.set(answer->refresh_token);
    }
    return {};
  }
  // The server refused the refresh token itself, so both tokens are forgotten. Any other failure
  // keeps them for a later try.
  if (answer.error().kind() == AppError::Kind::NotAuthenticated) {
    access_token_.set(std::nullopt);
    (void)session_store::forget_refresh_token(store_, refresh_token_);
    return fail(AppError::not_authenticated());
  }
  logging::warn(kTargetClient, "auth.refresh.transient; keeping credentials", {{"error", answer.error()}});
  return fail(answer.error());
}

void with_refresh_token_body(HttpRequest& req, const std::string& refresh_token) {
  SortedJson j = SortedJson::object();
  j["refresh_token"] = refresh_token;
  req.set_json_body(compact(j));
}

// Without a path the body is just {}.
void with_handover_body(HttpRequest& req, const std::optional<std::string>& path) {
  SortedJson j = SortedJson::object();
  if (path) j["redirect_to"] = *path;
  req.set_json_body(compact(j));
}

// Sent without authorization and without the refresh wrapper.
VoidResult ApiClient::request_magic_link(const std::string& email) const {
  HttpRequest req = request("POST", join("/v1/auth/magic-link/request"));
  SortedJson j = SortedJson::object();
  j["email"] = email;
  req.set_json_body(compact(j));
  return send_no_content(req);
}

// Sent without authorization; the answer carries the token pair.
Result<TokenResponse> ApiClient::verify_magic_link(const std::string& token) const {
  HttpRequest req = request("POST", join("/v1/auth/magic-link/verify"));
  SortedJson j = SortedJson::object();
  j["token"] = token;
  req.set_json_body(compact(j));
  return send_json<TokenResponse>(req);
}

// The refresh token travels in the body; no Authorization header is added.
VoidResult ApiClient::logout(const std::string& refresh_token) const {
  HttpRequest req = request("POST", join("/v1/auth/logout"));
  with_refresh_token_body(req, refresh_token);
  return send_no_content(req);
}

Result<MeResponse> ApiClient::me() const {
  return send_authed<MeResponse>(join("/v1/me"), [this](const std::string& url) { return request("GET", url); });
}

Result<HandoverUrl> ApiClient::handover(const std::optional<std::string>& path) const {
  return send_authed<HandoverUrl>(join("/v1/auth/handover/issue"), [this, &path](const std::string& url) {
    HttpRequest r = request("POST", url);
    with_handover_body(r, path);
    return r;
  });
}

// Clamps limit to between 1 and 100: 0 becomes 1, 250 becomes 100, and 50 stays 50.
Result<std::vector<RecordingResource>> ApiClient::list_recordings(uint32_t limit) const {
  const uint32_t n = limit == 0 ? 1 : limit > 100 ? 100 : limit;
  auto r = send_authed<RecordingListResponse>(join(fmt::format("/v1/recordings?limit={}", n)),
                                              [this](const std::string& url) { return request("GET", url); });
  if (!r) return fail(r.error());
  return std::move(r->items);
}

namespace {

// Sets the response size cap used for summary reads and edits.
HttpRequest summary_request(HttpRequest r) {
  r.max_response_bytes = kMaxSummaryResponseBytes;
  return r;
}

// The smallest answer that brings an edited summary back: the text as JSON writes it, in the
// envelope with every other member as short as it can be.
size_t summary_read_back_size(const std::string& markdown) {
  SortedJson summary = {{"content_markdown", markdown},
                        {"content_structured", nullptr},
                        {"is_edited", true},
                        {"model_used", ""},
                        {"prompt_version", ""}};
  // The measured length includes the escaping that JSON adds to the markdown.
  return compact(SortedJson{{"summary", std::move(summary)}}).size();
}

}  // namespace

// The id is encoded as one path segment before the URL is joined.
Result<SummaryOut> ApiClient::get_summary(const std::string& remote_id) const {
  auto seg = path_segment(remote_id);
  if (!seg) return fail(seg.error());
  auto r =
      send_authed<SummaryEnvelope>(join(fmt::format("/v1/recordings/{}/summary", *seg)),
                                   [this](const std::string& url) { return summary_request(request("GET", url)); });
  if (!r) return fail(r.error());
  return std::move(r->summary);
}

HttpRequest ApiClient::build_summary_update_request(const std::string& url, const std::string& markdown) const {
  HttpRequest r = summary_request(request("PATCH", url));
  SortedJson j = SortedJson::object();
  j["content_markdown"] = markdown;
  r.set_json_body(compact(j));
  return r;
}

// Checks the size before sending, so an oversized text never reaches the server.
Result<SummaryOut> ApiClient::update_summary(const std::string& remote_id, const std::string& markdown) const {
  auto seg = path_segment(remote_id);
  if (!seg) return fail(seg.error());
  // The server would keep it, and every later read of the summary would be refused as too large.
  if (const size_t n = summary_read_back_size(markdown); n > kMaxResponseBytes)
    return fail(AppError::invalid_input(
        fmt::format("summary too large: reading it back would take {} bytes, more than the {} bytes an answer may have",
                    n, kMaxResponseBytes)));
  auto r = send_authed<SummaryEnvelope>(
      join(fmt::format("/v1/recordings/{}/summary", *seg)),
      [this, &markdown](const std::string& url) { return build_summary_update_request(url, markdown); });
  if (!r) return fail(r.error());
  return std::move(r->summary);
}

// The history turns keep their order, each turn written as an object with answer and question.
HttpRequest ApiClient::build_ask_request(const std::string& url, const std::string& question,
                                         const std::vector<AskTurnIn>& history) const {
  HttpRequest r = request("POST", url);
  SortedJson turns = SortedJson::array();
  for (const auto& t : history) {
    SortedJson o = SortedJson::object();
    o["answer"] = t.answer;
    o["question"] = t.question;
    turns.push_back(std::move(o));
  }
  SortedJson j = SortedJson::object();
  j["history"] = std::move(turns);
  j["question"] = question;
  r.set_json_body(compact(j));
  return r;
}

Result<AskOut> ApiClient::ask(const std::string& remote_id, const std::string& question,
                              const std::vector<AskTurnIn>& history) const {
  auto seg = path_segment(remote_id);
  if (!seg) return fail(seg.error());
  return send_authed<AskOut>(join(fmt::format("/v1/recordings/{}/ask", *seg)),
                             [&](const std::string& url) { return build_ask_request(url, question, history); });
}

Result<std::vector<std::string>> ApiClient::list_consents() const {
  auto r = send_authed<ConsentListResponse>(join("/v1/consents"),
                                            [this](const std::string& url) { return request("GET", url); });
  if (!r) return fail(r.error());
  return std::move(r->names);
}

HttpRequest ApiClient::build_consent_add_request(const std::string& url, const std::string& name,
                                                 const std::string& method) const {
  HttpRequest r = request("POST", url);
  SortedJson j = SortedJson::object();
  j["method"] = method;
  j["name"] = name;
  r.set_json_body(compact(j));
  return r;
}

// Returns the server's answer as JSON, while store_consent sends the same request and discards the
// answer.
Result<Json> ApiClient::add_consent(const std::string& name, const std::string& method) const {
  auto r = send_authed<AnyJson>(join("/v1/consents"),
                                [&](const std::string& url) { return build_consent_add_request(url, name, method); });
  if (!r) return fail(r.error());
  return std::move(r->value);
}

VoidResult ApiClient::store_consent(const std::string& name, const std::string& method) const {
  auto r = send_authed<IgnoredBody>(
      join("/v1/consents"), [&](const std::string& url) { return build_consent_add_request(url, name, method); });
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<std::string>> ApiClient::list_speaker_profiles() const {
  auto r = send_authed<SpeakerProfileListResponse>(join("/v1/speaker-profiles"),
                                                   [this](const std::string& url) { return request("GET", url); });
  if (!r) return fail(r.error());
  return std::move(r->display_names);
}

Result<VoiceRecognitionOut> ApiClient::voice_recognition() const {
  return send_authed<VoiceRecognitionOut>(join("/v1/tenants/current/voice-recognition"),
                                          [this](const std::string& url) { return request("GET", url); });
}

Result<RecordingEnvelope> ApiClient::get_recording(const std::string& remote_id) const {
  auto seg = path_segment(remote_id);
  if (!seg) return fail(seg.error());
  return send_authed<RecordingEnvelope>(join("/v1/recordings/" + *seg),
                                        [this](const std::string& url) { return request("GET", url); });
}

VoidResult ApiClient::delete_recording(const std::string& remote_id) const {
  auto seg = path_segment(remote_id);
  if (!seg) return fail(seg.error());
  return send_authed_no_content(join("/v1/recordings/" + *seg),
                                [this](const std::string& url) { return request("DELETE", url); });
}

// Matches the extension exactly, lower case only: .OGG or .flac fall through to audio/wav.
std::string audio_content_type(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  return "audio/wav";
}

// A path ending in a separator has an empty file name and falls back to recording.bin.
std::string audio_file_name(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return "recording.bin";
  return utf8::lossy(name);
}

namespace {
// Opens the file to learn its length; the descriptor is closed again at once.
Result<uint64_t> file_length(const std::filesystem::path& file) {
  // A missing or unreadable file reports the errno of the failed open, and a folder reports
  // EISDIR.
  auto in = platform::system_files().open(file);
  if (!in) return fail(AppError::from_io(errno));
  platform::FileInfo info;
  if (!in->stat(info)) return fail(AppError::from_io(errno));
  if (info.folder) return fail(AppError::from_io(EISDIR));
  return info.size;
}
}  // namespace

// The size is measured once, before any attempt, and every attempt sends that same value.
Result<RecordingEnvelope> ApiClient::upload_recording(const std::filesystem::path& file,
                                                      const std::optional<std::string>& title,
                                                      const std::optional<std::string>& metadata,
                                                      const std::string& idempotency_key) const {
  auto size = file_length(file);
  if (!size) return fail(size.error());
  logging::debug(kTargetClient, "api.upload.start", {{"path", file.string()}, {"size", *size}});
  return with_refresh<Result<RecordingEnvelope>>(
      [&] { return upload_attempt(file, title, metadata, idempotency_key, *size); });
}

// Each attempt first checks that the file can still be opened. The audio part comes first, then
// the fixed language and source type, then title and metadata only when given. The idempotency key
// is the same on every attempt.
Result<RecordingEnvelope> ApiClient::upload_attempt(const std::filesystem::path& file,
                                                    const std::optional<std::string>& title,
                                                    const std::optional<std::string>& metadata,
                                                    const std::string& idempotency_key, uint64_t size) const {
  if (auto again = file_length(file); !again) return fail(again.error());
  std::vector<FormPart> parts;
  FormPart audio;
  audio.name = "audio";
  audio.file = file;
  audio.file_size = size;
  audio.filename = audio_file_name(file);
  audio.content_type = audio_content_type(file);
  parts.push_back(std::move(audio));
  parts.push_back(FormPart{.name = "language", .data = "de"});
  parts.push_back(FormPart{.name = "source_type", .data = "desktop"});
  if (title) parts.push_back(FormPart{.name = "title", .data = *title});
  if (metadata) parts.push_back(FormPart{.name = "metadata", .data = *metadata});
  HttpRequest req = request("POST", join("/v1/recordings"));
  // Uploads use their own stall and answer timeouts and a minimum transfer rate, all taken from
  // the options given at creation.
  req.stall_timeout_s = upload_stall_timeout_s_;
  req.answer_timeout_s = upload_answer_timeout_s_;
  req.slowest_line_bytes_per_s = upload_slowest_line_bytes_per_s_;
  authorize(req);
  req.headers.emplace_back("X-Idempotency-Key", idempotency_key);
  req.form = std::move(parts);
  return send_json<RecordingEnvelope>(req);
}

}  // namespace quorvel::api

#include "http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "../constants.h"
#include "../time.h"
#include "failure.h"
#include "origin.h"
#include "pace.h"
#include "proxy.h"

namespace quorvel::api {

extern const char kRootCertsPem[];
extern const size_t kRootCertsCount;

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Writes to a peer that went away must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::atomic<size_t> g_trust_parses{0};

tl::unexpected<AppError> build_failed(const std::string& why) {
  return fail(AppError::internal("build HTTP client: " + why));
}

// Adds the certificates (and revocation lists) of a PEM text; how many certificates it held, 0 when
// none or when the text is damaged.
size_t add_pem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return 0;
  size_t n = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++n;
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return n;
}

// The built-in roots plus `extra_pem` as one certificate store, built once per process for each
// extra CA: parsing the bundle for every connection cost more than the request it secured.
// Stores live until the process ends; every connection holds its own reference.
Result<X509_STORE*> trust_store(const std::string& extra_pem) {
  static std::mutex mu;
  static auto* built = new std::map<std::string, X509_STORE*>();
  std::lock_guard lk(mu);
  if (auto it = built->find(extra_pem); it != built->end()) return it->second;
  ++g_trust_parses;
  X509_STORE* store = X509_STORE_new();
  if (!store) return build_failed("X509_STORE_new failed");
  const bool extra_ok = extra_pem.empty() || add_pem(store, extra_pem) > 0;
  const bool roots_ok = extra_ok && kRootCertsCount > 0 && add_pem(store, kRootCertsPem) > 0;
  if (!roots_ok) {
    X509_STORE_free(store);
    return build_failed(extra_ok ? "no root certificates" : "the extra CA holds no certificate");
  }
  // The flags libcurl sets on a store it loads itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  built->emplace(extra_pem, store);
  return store;
}

// Hands every new TLS connection the prepared store in place of the empty one libcurl made.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// One block of response headers as libcurl hands it over line by line (a redirect or an interim
// answer comes before the final block).
struct HeadBlock {
  long status = 0;
  std::optional<std::string> location;  // the first one, as libcurl follows it
  std::optional<uint64_t> content_length;
  std::optional<std::string> retry_after;
  bool ended = false;

  // A redirect that libcurl follows once the block has ended.
  bool followed() const { return status >= 300 && status < 400 && location; }

  // True when `line` ends the block and the block is the final answer, not one that is followed.
  bool feed(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      *this = HeadBlock{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      return false;
    }
    if (line == "\r\n" || line == "\n") {
      ended = true;
      return status >= 200 && !followed();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto name = line.substr(0, colon);
    if (ieq(name, "location") && !location) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      if (!v.empty()) location = std::string(v);  // an empty one is passed over, as libcurl does
    }
    if (ieq(name, "retry-after")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      retry_after = std::string(v);
    }
    if (ieq(name, "content-length")) {
      std::string v(line.substr(colon + 1));
      char* end = nullptr;
      const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
      if (end != v.c_str()) content_length = x;
    }
    return false;
  }
};

struct Transfer {
  CURL* easy = nullptr;
  BodyPolicy policy;
  size_t max_body;
  std::optional<Origin> origin;  // set when redirects stay within it
  std::optional<std::string> refused_redirect;
  Pace pace;
  HeadBlock head;
  long final_status = 0;
  std::optional<std::string> retry_after;  // of the final answer
  bool stopped = false;                    // we ended the transfer at the headers on purpose
  bool too_large = false;
  std::string body;
  // Sending once: how often the request went out, whether an answer began since the last time.
  int sends = 0;
  bool answered = false;
  bool resend_refused = false;
};

// Lets a request out the first time and after an answer to the previous one (a redirect); refuses
// the resend libcurl makes by itself when a connection died before anything came back.
int send_once(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->sends > 0 && !t->answered) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t->sends;
  t->answered = false;
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  t->answered = true;
  const bool final_block = t->head.feed(std::string_view(data, len));
  if (!final_block && t->head.ended && t->head.followed()) {
    // Decided here, before libcurl follows: nothing of the request may go to another origin.
    if (t->origin) {
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      auto target = redirect_origin(current ? current : "", *t->head.location);
      if (!target || !same_origin(*target, *t->origin)) {
        t->refused_redirect = target ? target->text() : std::string("an address that is no URL");
        return 0;
      }
    }
    t->pace.answer_from.reset();  // the request goes out again
  }
  if (final_block) {
    const long s = t->head.status;
    t->final_status = s;
    t->retry_after = t->head.retry_after;
    const bool skip = s == 401 || (t->policy == BodyPolicy::SkipOnSuccess && s >= 200 && s < 300);
    if (skip) {
      t->stopped = true;
      return 0;  // ends the transfer: the status says all we need
    }
  }
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  return t->pace.step(t->easy, dlnow, ultotal, ulnow, t->final_status != 0) ? 0 : 1;
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

struct FileSource {
  std::FILE* f = nullptr;
  ~FileSource() {
    if (f) std::fclose(f);
  }
};

size_t file_read(char* buf, size_t size, size_t n, void* ud) {
  auto* src = static_cast<FileSource*>(ud);
  size_t want = size * n;
  if (want > 4096) want = 4096;  // the file is streamed in small pieces
  size_t got = std::fread(buf, 1, want, src->f);
  if (got == 0 && std::ferror(src->f)) return CURL_READFUNC_ABORT;
  return got;
}

int file_seek(void* ud, curl_off_t off, int origin) {
  auto* src = static_cast<FileSource*>(ud);
  return fseeko(src->f, static_cast<off_t>(off), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

void file_free(void* ud) { delete static_cast<FileSource*>(ud); }

// A proxy the desktop names that libcurl cannot use: refused here, so that no text quotes it whole.
TransportError unusable_proxy(const ProxyRoute& route) {
  return TransportError(fmt::format("the desktop's proxy {} is of a kind this program cannot use", route.shown), true);
}

}  // namespace

size_t trust_store_parses() { return g_trust_parses.load(); }

struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  ~Share() {
    if (sh) curl_share_cleanup(sh);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* ud) { static_cast<Share*>(ud)->locks[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* ud) { static_cast<Share*>(ud)->locks[d].unlock(); }
};

bool may_resend(const HttpRequest& req) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (req.method == m) return true;
  return req.has_header("X-Idempotency-Key") || req.has_header("Idempotency-Key");
}

namespace {

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A fixed-width field of ASCII digits.
std::optional<int> digits(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<int> month_number(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i + 1;
  return std::nullopt;
}

bool day_name(std::string_view d, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if (d == (long_form ? kLong[i] : kShort[i])) return true;
  return false;
}

// "HH:MM:SS" as seconds of the day.
std::optional<int64_t> time_of_day(std::string_view v) {
  if (v.size() != 8 || v[2] != ':' || v[5] != ':') return std::nullopt;
  auto h = digits(v.substr(0, 2)), m = digits(v.substr(3, 2)), s = digits(v.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return int64_t(*h) * 3600 + *m * 60 + *s;
}

std::optional<int64_t> epoch_seconds(int64_t year, int month, int day, int64_t secs_of_day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  return timeutil::days_from_civil(year, unsigned(month), unsigned(day)) * 86'400 + secs_of_day;
}

// The three forms of an HTTP-date, as seconds since the epoch.
std::optional<int64_t> http_date(std::string_view v, int64_t now_year) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (v.size() == 29 && v[3] == ',' && v[4] == ' ' && v[7] == ' ' && v[11] == ' ' && v[16] == ' ' && v[25] == ' ' &&
      v.substr(26) == "GMT" && day_name(v.substr(0, 3), false)) {
    auto d = digits(v.substr(5, 2)), y = digits(v.substr(12, 4));
    auto m = month_number(v.substr(8, 3));
    auto t = time_of_day(v.substr(17, 8));
    if (d && y && m && t) return epoch_seconds(*y, *m, *d, *t);
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (v.size() == 24 && v[3] == ' ' && v[7] == ' ' && v[10] == ' ' && v[19] == ' ' && day_name(v.substr(0, 3), false)) {
    auto m = month_number(v.substr(4, 3));
    auto d = v[8] == ' ' ? digits(v.substr(9, 1)) : digits(v.substr(8, 2));
    auto t = time_of_day(v.substr(11, 8));
    auto y = digits(v.substr(20, 4));
    if (d && y && m && t) return epoch_seconds(*y, *m, *d, *t);
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a year more than 50 years ahead is the century before.
  const auto comma = v.find(',');
  if (comma == std::string_view::npos || !day_name(v.substr(0, comma), true)) return std::nullopt;
  const auto rest = v.substr(comma);
  if (rest.size() != 24 || rest[1] != ' ' || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' || rest[20] != ' ' ||
      rest.substr(21) != "GMT")
    return std::nullopt;
  auto d = digits(rest.substr(2, 2)), yy = digits(rest.substr(9, 2));
  auto m = month_number(rest.substr(5, 3));
  auto t = time_of_day(rest.substr(12, 8));
  if (!d || !yy || !m || !t) return std::nullopt;
  int64_t year = now_year - now_year % 100 + *yy;
  if (year > now_year + 50) year -= 100;
  return epoch_seconds(year, *m, *d, *t);
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  const std::string_view v = trim_blanks(value);
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10;
    int64_t n = 0;
    for (char c : v) n = n >= kMax ? kMax : n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  timeutil::civil_from_days(timeutil::day_number(now), y, mo, d);
  auto at = http_date(v, y);
  if (!at) return std::nullopt;
  return std::chrono::seconds(*at > now_s ? *at - now_s : 0);
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return true;
  return false;
}

void HttpRequest::set_json_body(std::string text) {
  body = std::move(text);
  if (!has_header("Content-Type")) headers.emplace_back("Content-Type", "application/json");
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions opts) {
  global_init_once();
  std::shared_ptr<HttpClient> c(new HttpClient());
  c->timeout_ms_ = opts.timeout_ms;
  c->connect_timeout_ms_ = opts.connect_timeout_ms;
  if (opts.proxy) c->proxy_ = std::make_unique<ProxyChoice>(std::move(opts.proxy));
  c->user_agent_ = fmt::format("{}/{} ({})", "Quorvel-Desktop", kAppVersion, kOsName);
  auto store = trust_store(opts.extra_ca_pem);
  if (!store) return fail(store.error());
  c->trust_ = *store;
  c->share_ = std::make_unique<Share>();
  c->share_->sh = curl_share_init();
  if (!c->share_->sh) return build_failed("curl_share_init failed");
  CURLSH* sh = c->share_->sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->share_.get());
  for (auto d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (auto rc = curl_share_setopt(sh, CURLSHOPT_SHARE, d); rc != CURLSHE_OK)
      return build_failed(curl_share_strerror(rc));
  }
  return c;
}

HttpClient::~HttpClient() = default;

void HttpClient::prepare(void* easy, const std::string& url, char* errbuf) const {
  CURL* h = static_cast<CURL*>(easy);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A proxy's answer to CONNECT is no answer of the server's: the head parsers never see it.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust the embedded roots (and an explicit test CA) only, never the system's folders.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust_);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &note_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &forget_socket);
}

namespace {

// Per-transfer state of a streamed download.
struct Stream {
  const DownloadRequest* req;
  HeadBlock head;
  long final_status = 0;
  bool streaming = false;  // a 2xx head arrived and was announced
  bool aborted = false;
};

size_t on_stream_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Stream*>(ud);
  const size_t len = size * n;
  if (t->head.feed(std::string_view(data, len))) {
    t->final_status = t->head.status;
    if (t->final_status < 300) {
      t->streaming = true;
      if (t->req->on_start && !t->req->on_start(t->head.content_length)) {
        t->aborted = true;
        return 0;
      }
    }
  }
  return len;
}

size_t on_stream_body(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Stream*>(ud);
  const size_t len = size * n;
  if (!t->streaming) return len;  // the body of a refusal is not needed
  if (t->req->on_chunk && !t->req->on_chunk(data, len)) {
    t->aborted = true;
    return 0;
  }
  return len;
}

}  // namespace

tl::expected<DownloadResult, TransportError> HttpClient::download(const DownloadRequest& req) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("curl_easy_init failed"));
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Stream t{.req = &req};
  prepare(h, req.url, errbuf);
  const ProxyRoute route = proxy_ ? proxy_->route(req.url) : ProxyRoute{};
  if (route.kind == ProxyRoute::Kind::Unusable) return tl::unexpected(unusable_proxy(route));
  const bool through_proxy = use_route(h, route);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A package may take long on a slow line; only a transfer that stops moving is given up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.stall_timeout_s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(h);
  if (t.aborted) return DownloadResult{.status = t.final_status, .aborted = true};
  if (rc != CURLE_OK)
    return tl::unexpected(failure(h, rc, redact_userinfo(errbuf[0] ? errbuf : curl_easy_strerror(rc)), through_proxy));
  DownloadResult out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

tl::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& req, BodyPolicy policy) const {
  for (const auto& [k, v] : req.headers)
    if (!valid_header_value(v) || !valid_header_value(k)) return tl::unexpected(std::string("invalid header value"));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("curl_easy_init failed"));
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{.easy = h, .policy = policy, .max_body = req.max_response_bytes};
  prepare(h, req.url, errbuf);
  const ProxyRoute route = proxy_ ? proxy_->route(req.url) : ProxyRoute{};
  if (route.kind == ProxyRoute::Kind::Unusable) return tl::unexpected(unusable_proxy(route));
  const bool through_proxy = use_route(h, route);
  if (req.redirects_within_origin) {
    t.origin = origin_of(req.url);
    if (!t.origin) curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // nothing to compare a redirect with
  }
  if (req.stall_timeout_s > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    t.pace.stall_s = req.stall_timeout_s;
    t.pace.answer_s = req.answer_timeout_s;
    t.pace.through_proxy = through_proxy;
    t.pace.slowest_line_bytes_per_s = req.slowest_line_bytes_per_s;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms > 0 ? req.timeout_ms : timeout_ms_);
  }
  if (!may_resend(req)) {
    // libcurl resends only what went out on a reused connection, so a connection of its own keeps
    // the request from being sent twice (and from meeting a connection that died while idle). After
    // a redirect libcurl may reuse one anyway; the guard refuses that resend.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &send_once);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.headers) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip before large bodies
  std::unique_ptr<curl_slist, SlistDeleter> slist(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (req.form) {
    mime.reset(curl_mime_init(h));
    for (const FormPart& p : *req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        auto* src = new FileSource();
        src->f = std::fopen(p.file->c_str(), "rb");
        if (!src->f) {
          int e = errno;
          delete src;
          return tl::unexpected(AppError::io_text(e));
        }
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.file_size), &file_read, &file_seek, &file_free, src);
        curl_mime_filename(part, p.filename.c_str());
        if (auto rc = curl_mime_type(part, p.content_type.c_str()); rc != CURLE_OK)
          return tl::unexpected(std::string(curl_easy_strerror(rc)));
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  if (req.method == "GET" && !req.body && !req.form) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  else if (req.method != "POST" && req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  CURLcode rc = curl_easy_perform(h);
  HttpResponse out;
  out.retry_after = t.retry_after;
  if (t.stopped) {
    out.status = t.final_status;
    return out;
  }
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(t.body);
    return out;
  }
  // libcurl quotes a proxy's URL whole, password and all.
  std::string why = redact_userinfo(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (t.too_large) why = "response body too large";
  if (auto ended = t.pace.why()) why = *ended;
  if (t.refused_redirect)
    why = fmt::format("the server redirected the request to another origin ({}); nothing was sent there",
                      *t.refused_redirect);
  if (t.resend_refused) why = "the connection closed before an answer arrived";
  if (t.final_status != 0) {
    // The answer's head arrived; only its body broke.
    out.status = t.final_status;
    out.body_failed = true;
    out.body_error = why;
    return out;
  }
  return tl::unexpected(failure(h, rc, std::move(why), through_proxy));
}

}  // namespace quorvel::api

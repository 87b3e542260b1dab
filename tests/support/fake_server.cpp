/*
 * Runs an HTTPS server on the loopback address that imitates the REST interface for tests. Each
 * route is registered through on(), whose handler records a SeenRequest, reads the body
 * (optionally paced) and hands it to answer(). answer() logs the request, may block it at a
 * per-route barrier, then either plays the next scripted reply for that route or runs the route's
 * built-in logic, which reads and changes the shared token, recording, summary and consent maps.
 * The log, scripts, holds, paces and all of that state sit behind one mutex mu_, and route logic
 * always runs with it held. Tests drive the same state directly through the public setters and
 * queries, and stopping_ lets every sleeping, held or stalled handler end when the server is
 * destroyed.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/test_pki.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Builds the error body shape every route uses, {"error":{"code","message"}}.
std::string err(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

json tenant_json() { return {{"id", "t-1"}, {"name", "Kanzlei Beispiel"}, {"slug", "kanzlei-beispiel"}}; }

// These names are connection facts the library adds to the request's headers; they are left out so
// a SeenRequest lists only what the client sent.
bool pseudo_header(const std::string& k) {
  return k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT";
}

// Header names compare without case, so header("authorization") finds "Authorization"; strings of
// different lengths fail before any character is compared.
bool ieq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Gives the port in host order for IPv4 and IPv6 sockets; any other family yields -1, which never
// equals a real port.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts the server's end of the connection from `peer_port` in both directions: the client reads an
// end of stream where it waits for the answer. The library still owns the socket and closes it.
void drop_connection(int local_port, int peer_port) {
  // Walks every descriptor of this process, since the handler has no access to the accepted socket
  // itself.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // The entries "." and ".." parse to 0 and are skipped together with the standard streams by
    // the check below.
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage self{}, peer{};
    socklen_t n1 = sizeof self, n2 = sizeof peer;
    // Descriptors that are no sockets fail getsockname and are passed over. Requiring the server's
    // port locally and the client's as the peer picks the server side only: with the server on
    // 40000 and the client on 51234, a client socket in this process has 51234 locally and is
    // skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0 || port_of(self) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0 || port_of(peer) != peer_port) continue;
    // Shutdown rather than close leaves the descriptor number valid for the library, which still
    // closes it.
    shutdown(fd, SHUT_RDWR);
  }
  closedir(d);
}

}  // namespace

// Returns the first header whose name matches without case; a repeated header gives its first
// value.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return std::nullopt;
}

// Parses without exceptions; an empty body or one that is no JSON is discarded and becomes a null
// value, so callers test is_object() before reading fields.
json SeenRequest::json() const {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

FakeServer::FakeServer() : FakeServer(Options{}) {}

// Sets up TLS with the chosen certificate pair, registers every route, then binds and starts the
// accept loop; a certificate the library rejects or a failed bind throws.
FakeServer::FakeServer(Options o) {
  const TestPki& pki = test_pki();
  const auto& cert = o.foreign_ca ? pki.foreign_server_pem : pki.server_pem;
  const auto& key = o.foreign_ca ? pki.foreign_server_key : pki.server_key;
  svr_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!svr_->is_valid()) throw std::runtime_error("fake server: certificate not usable");
  // Each request held by hold() blocks a worker thread while it waits, so a barrier for n requests
  // needs at least n free workers; 32 leaves room for that alongside other traffic.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr_->set_read_timeout(5, 0);
  svr_->set_write_timeout(5, 0);
  if (o.keep_alive) {
    svr_->set_keep_alive_max_count(1000);
    svr_->set_keep_alive_timeout(75);
  }
  if (o.receive_buffer_bytes > 0) {
    // Set on the listening socket, so every accepted connection starts with it.
    svr_->set_socket_options([n = o.receive_buffer_bytes](int sock) {
      httplib::default_socket_options(sock);
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    });
  }

  // Issues a single-use magic token "M<n>" from the counter shared by all ids; the first call on a
  // fresh server stores "M1" for the address and answers 204 with no body.
  on("POST", "/v1/auth/magic-link/request", "POST /v1/auth/magic-link/request",
     [this](SeenRequest& r, auto&, int& status, std::string& body) {
       auto j = r.json();
       if (!j.is_object() || !j.contains("email") || !j["email"].is_string()) {
         status = 422;
         body = err("VALIDATION_ERROR", "email required");
         return;
       }
       magic_["M" + std::to_string(++counter_)] = j["email"].get<std::string>();
       status = 204;
     });
  on("POST", "/v1/auth/magic-link/verify", "POST /v1/auth/magic-link/verify",
     [this](SeenRequest& r, auto&, int& status, std::string& body) {
       auto j = r.json();
       const std::string tok =
           j.is_object() && j.contains("token") && j["token"].is_string() ? j["token"].get<std::string>() : "";
       // A missing or non-string token falls through to the 401 below.
       auto it = magic_.find(tok);
       if (it == magic_.end()) {
         status = 401;
         body = err("INVALID_TOKEN", "magic link invalid or used");
         return;
       }
       const std::string email = it->second;
       // Erased before tokens are issued, so a second verify with the same link gets 401.
       magic_.erase(it);
       status = 200;
       body = token_response_locked(email).dump();
     });
  on("POST", "/v1/auth/refresh", "POST /v1/auth/refresh",
     [this](SeenRequest& r, auto&, int& status, std::string& body) {
       auto j = r.json();
       const std::string tok = j.is_object() && j.contains("refresh_token") && j["refresh_token"].is_string()
                                   ? j["refresh_token"].get<std::string>()
                                   : "";
       // A refresh token stays in the map after use with an empty email, so the empty() test tells
       // spent or logged-out tokens from live ones.
       auto it = refresh_.find(tok);
       if (it == refresh_.end() || it->second.empty()) {
         status = 401;
         body = err("INVALID_REFRESH_TOKEN", "refresh token invalid or revoked");
         return;
       }
       const std::string email = it->second;
       it->second.clear();  // rotated: the old one is spent
       // Every access token issued with this refresh token is revoked as well, so after rotation
       // only the new pair works.
       for (auto& [a, info] : access_)
         if (info.refresh == tok) info.revoked = true;
       status = 200;
       body = token_response_locked(email).dump();
     });
  // Revokes exactly as refresh does but issues no new pair; a second logout with the same token
  // gets 401.
  on("POST", "/v1/auth/logout", "POST /v1/auth/logout", [this](SeenRequest& r, auto&, int& status, std::string& body) {
    auto j = r.json();
    const std::string tok = j.is_object() && j.contains("refresh_token") && j["refresh_token"].is_string()
                                ? j["refresh_token"].get<std::string>()
                                : "";
    auto it = refresh_.find(tok);
    if (it == refresh_.end() || it->second.empty()) {
      status = 401;
      body = err("INVALID_REFRESH_TOKEN", "refresh token invalid or revoked");
      return;
    }
    it->second.clear();
    for (auto& [a, info] : access_)
      if (info.refresh == tok) info.revoked = true;
    status = 204;
  });

  auto unauthorized = [](int& status, std::string& body) {
    status = 401;
    body = err("UNAUTHORIZED", "missing, invalid or expired token");
  };
// Needs r, status, body and the captured unauthorized lambda in scope, which is why each authed
// route captures it; it is undefined again after the last route.
#define QV_AUTHED               \
  if (!authorized(r)) {         \
    unauthorized(status, body); \
    return;                     \
  }

  on("POST", "/v1/auth/handover/issue", "POST /v1/auth/handover/issue",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       status = 200;
       body = json{
           {"url", "https://dashboard.quorvel.test/handover?code=H" + std::to_string(++counter_)},
           {"expires_in_seconds",
            60}}.dump();
     });
  on("GET", "/v1/me", "GET /v1/me", [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
    QV_AUTHED
    status = 200;
    // Reports current_email_, the address of the most recently issued pair, not the owner of the
    // presented token.
    body = json{{"user", user_json_locked(current_email_)}, {"tenant", tenant_json()}}.dump();
  });
  on("GET", "/v1/recordings", "GET /v1/recordings",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       size_t limit = 100;
       auto q = r.target.find("limit=");
       // "limit=" is found anywhere in the target and parsed as a number; text that is no number
       // gives 0 and an empty list.
       if (q != std::string::npos) limit = std::strtoul(r.target.c_str() + q + 6, nullptr, 10);
       json items = json::array();
       // Walks creation order backwards, newest first: ids a, b, c with limit=2 give c then b.
       // Deleted ids stay in recording_order_ and are skipped by the count() test.
       for (auto it = recording_order_.rbegin(); it != recording_order_.rend() && items.size() < limit; ++it)
         if (recordings_.count(*it)) items.push_back(recordings_[*it]);
       status = 200;
       body = json{{"items", items}, {"next_cursor", nullptr}}.dump();
     });
  on("POST", "/v1/recordings", "POST /v1/recordings",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       if (consent_required_) {
         status = 422;
         body = err("CONSENT_REQUIRED", "consent of all attendees required");
         return;
       }
       const SeenPart* audio = nullptr;
       std::optional<std::string> title, metadata;
       // For repeated part names the last one wins.
       for (const auto& p : r.parts) {
         if (p.name == "audio") audio = &p;
         if (p.name == "title") title = p.content;
         if (p.name == "metadata") metadata = p.content;
       }
       if (!audio) {
         status = 422;
         body = err("VALIDATION_ERROR", "audio part required");
         return;
       }
       const auto key = r.header("X-Idempotency-Key");
       // A repeated idempotency key replays the recording stored for it with 201 and creates
       // nothing, so no counter value is used.
       if (key && idempotency_.count(*key)) {
         status = 201;
         body = json{{"recording", recordings_[idempotency_[*key]]}}.dump();
         return;
       }
       json rec = {{"id", "srv-" + std::to_string(++counter_)},
                   {"created_at", "2026-12-15T09:00:00Z"},
                   {"updated_at", "2026-12-15T09:00:00Z"},
                   {"title", title ? json(*title) : json(nullptr)},
                   {"state", "processing"},
                   {"language", "de"},
                   {"source_type", "desktop"},
                   {"audio",
                    {{"duration_seconds", nullptr},
                     {"size_bytes", audio->content.size()},
                     {"format", audio->content_type == "audio/ogg" ? "ogg" : "wav"}}},
                   {"transcript_available", false},
                   {"summary_available", false},
                   {"error_message", nullptr}};
       // Metadata that is no JSON is kept as a null extra_metadata; without a metadata part the
       // field is absent.
       if (metadata) {
         auto m = json::parse(*metadata, nullptr, false);
         rec["extra_metadata"] = m.is_discarded() ? json(nullptr) : m;
       }
       const std::string id = rec["id"];
       recordings_[id] = rec;
       recording_order_.push_back(id);
       // Only requests that carried a key are remembered for replay.
       if (key) idempotency_[*key] = id;
       status = 201;
       body = json{{"recording", rec}}.dump();
     });
  // The pattern (.+) of the generic recording routes would also match "<id>/summary" and
  // "<id>/ask"; these routes are registered before them so such paths reach them first.
  on("GET", R"(/v1/recordings/(.+)/summary)", "GET /v1/recordings/{id}/summary",
     [this, unauthorized](SeenRequest& r, auto& m, int& status, std::string& body) {
       QV_AUTHED
       if (!recordings_.count(m[1])) {
         status = 404;
         body = err("NOT_FOUND", "recording not found");
         return;
       }
       // operator[] creates a null entry on first read, which the test below fills with a default
       // summary that later GETs return unchanged.
       auto& s = summaries_[m[1]];
       if (s.is_null())
         s = {{"content_markdown", "# Zusammenfassung"},
              {"content_structured", {{"topics", json::array()}}},
              {"model_used", "test-model"},
              {"prompt_version", "v1"},
              {"is_edited", false}};
       status = 200;
       body = json{{"summary", s}}.dump();
     });
  on("PATCH", R"(/v1/recordings/(.+)/summary)", "PATCH /v1/recordings/{id}/summary",
     [this, unauthorized](SeenRequest& r, auto& m, int& status, std::string& body) {
       QV_AUTHED
       auto j = r.json();
       // The recording is checked before the body, so an unknown id gives 404 even with an invalid
       // body.
       if (!recordings_.count(m[1])) {
         status = 404;
         body = err("NOT_FOUND", "recording not found");
         return;
       }
       if (!j.is_object() || !j.contains("content_markdown") || !j["content_markdown"].is_string()) {
         status = 422;
         body = err("VALIDATION_ERROR", "content_markdown required");
         return;
       }
       // An edit replaces the whole summary: structured content is dropped and is_edited turns
       // true.
       summaries_[m[1]] = {{"content_markdown", j["content_markdown"]},
                           {"content_structured", nullptr},
                           {"model_used", "test-model"},
                           {"prompt_version", "v1"},
                           {"is_edited", true}};
       status = 200;
       body = json{{"summary", summaries_[m[1]]}}.dump();
     });
  // Answers for any id without looking it up, echoing the question with one fixed citation that
  // names the requested id.
  on("POST", R"(/v1/recordings/(.+)/ask)", "POST /v1/recordings/{id}/ask",
     [this, unauthorized](SeenRequest& r, auto& m, int& status, std::string& body) {
       QV_AUTHED
       auto j = r.json();
       if (!j.is_object() || !j.contains("question") || !j["question"].is_string()) {
         status = 422;
         body = err("VALIDATION_ERROR", "question required");
         return;
       }
       status = 200;
       body = json{
           {"answer", "Antwort: " + j["question"].get<std::string>()},
           {"citations", json::array({{{"recording_id", m[1]},
                                       {"recording_title", "Besprechung"},
                                       {"mandant", nullptr},
                                       {"speaker", "Sprecher 1"},
                                       {"start", 12},
                                       {"end", 15.5},
                                       {"quote", "Ein Zitat."}}})},
           {"retrieved",
            1}}.dump();
     });
  on("GET", R"(/v1/recordings/(.+))", "GET /v1/recordings/{id}",
     [this, unauthorized](SeenRequest& r, auto& m, int& status, std::string& body) {
       QV_AUTHED
       auto it = recordings_.find(m[1]);
       if (it == recordings_.end()) {
         status = 404;
         body = err("NOT_FOUND", "recording not found");
         return;
       }
       // Each GET counts toward the id's polls; when the count reaches polls_until_completed_ a
       // processing recording turns completed, e.g. with 3 the third GET completes it and with 1
       // or less the first. Counts persist, so lowering the setting later can complete it on the
       // next GET.
       if (++polls_[m[1]] >= polls_until_completed_ && it->second["state"] == "processing") {
         it->second["state"] = "completed";
         it->second["transcript_available"] = true;
         it->second["summary_available"] = true;
       }
       status = 200;
       body = json{{"recording", it->second}}.dump();
     });
  on("DELETE", R"(/v1/recordings/(.+))", "DELETE /v1/recordings/{id}",
     [this, unauthorized](SeenRequest& r, auto& m, int& status, std::string& body) {
       QV_AUTHED
       if (recordings_.erase(m[1]) == 0) {
         status = 404;
         body = err("NOT_FOUND", "recording not found");
         return;
       }
       status = 204;
     });
  on("GET", "/v1/consents", "GET /v1/consents",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       status = 200;
       body = json{{"items", consents_}}.dump();
     });
  on("POST", "/v1/consents", "POST /v1/consents",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       auto j = r.json();
       if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
         status = 422;
         body = err("VALIDATION_ERROR", "name required");
         return;
       }
       // A missing method is stored as an empty string; the answer is the consent object itself,
       // not wrapped.
       json c = {{"id", "c" + std::to_string(++counter_)},
                 {"name", j["name"]},
                 {"method", j.value("method", "")},
                 {"created_at", "2026-12-15T09:00:00Z"}};
       consents_.push_back(c);
       status = 201;
       body = c.dump();
     });
  on("GET", "/v1/speaker-profiles", "GET /v1/speaker-profiles",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       json items = json::array();
       int i = 0;
       // Ids follow list position, sp1, sp2 and so on, and are recomputed on every call.
       for (const auto& n : speaker_profiles_)
         items.push_back({{"id", "sp" + std::to_string(++i)}, {"display_name", n}});
       status = 200;
       body = json{{"items", items}}.dump();
     });
  on("GET", "/v1/tenants/current/voice-recognition", "GET /v1/tenants/current/voice-recognition",
     [this, unauthorized](SeenRequest& r, auto&, int& status, std::string& body) {
       QV_AUTHED
       status = 200;
       body = json{{"enabled", true}, {"available", true}}.dump();
     });
#undef QV_AUTHED

  // The library calls this for error statuses; statuses other than 404, and 404s set by a route,
  // which carry X-Fake-Route from answer(), are left as they are.
  svr_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404 || res.has_header("X-Fake-Route")) return;  // a route's own 404
    // An unknown path is still logged, with route "?", so tests can see stray requests.
    SeenRequest s;
    s.route = "?";
    s.method = req.method;
    s.target = req.target;
    s.body = req.body;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    res.set_content(err("NOT_FOUND", "no such route"), "application/json");
  });

  // Binding here, before the thread starts, makes port_ known when the constructor returns.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: bind failed");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // The socket listens already; this only waits for the accept loop, however slow the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // If the loop has not started within 60 s the constructor returns anyway.
  while (!svr_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServer::~FakeServer() {
  // stopping_ is set and the condition variable woken before stop(), so handlers held by hold(),
  // sleeping in sleep_ms, pacing a body or stalling a reply all return and the workers can finish;
  // join then waits for the accept loop.
  stopping_ = true;
  cv_.notify_all();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Sleeps in 5 ms steps so a stop ends it within about 5 ms; it may overshoot ms by up to one step.
void FakeServer::sleep_ms(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Registers one route: pattern is the library's path regex, route the label used for logging,
// scripts, holds and paces. GET handlers get the body already read; POST, PATCH and DELETE read it
// through a content reader so it can be paced and split into multipart parts; any other method
// registers nothing.
void FakeServer::on(const std::string& method, const std::string& pattern, const std::string& route, Logic logic) {
  auto start = [this, route](const httplib::Request& req) {
    SeenRequest s;
    s.route = route;
    s.method = req.method;
    s.target = req.target;
    s.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers)
      if (!pseudo_header(k)) s.headers.emplace_back(k, v);
    return s;
  };
  // m[0] is the whole matched path and m[1] the first group, the recording id in the {id} routes.
  auto matches = [](const httplib::Request& req) {
    std::vector<std::string> m;
    for (const auto& x : req.matches) m.push_back(x.str());
    return m;
  };
  if (method == "GET") {
    svr_->Get(pattern, [=, this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest s = start(req);
      s.body = req.body;
      answer(std::move(s), matches(req), logic, &res);
    });
    return;
  }
  httplib::Server::HandlerWithContentReader h = [=, this](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
    SeenRequest s = start(req);
    // Reading slower than the client sends holds it back through the connection's buffers.
    const std::optional<size_t> pace = body_pace(route);
    const auto began = std::chrono::steady_clock::now();
    auto paced = [&, this] {
      if (!pace) return true;
      // A pace of 0 blocks after the first piece until stop or 60 s, then returning false aborts
      // the read.
      if (*pace == 0) {
        sleep_ms(60'000);
        return false;
      }
      // The due time follows from the bytes read so far: at 1000 bytes/s, 500 bytes are due 500 ms
      // after the start.
      const auto due = began + std::chrono::microseconds(s.body.size() * 1'000'000 / *pace);
      while (!stopping_ && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Returning false stops the reader, so a stopping server does not keep reading.
      return !stopping_;
    };
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            // Each part header starts an empty part that the content callback below fills.
            s.parts.push_back(SeenPart{f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* d, size_t n) {
            if (!s.parts.empty()) s.parts.back().content.append(d, n);
            // For multipart requests body collects the part contents back to back, without
            // boundaries or part headers.
            s.body.append(d, n);
            return paced();
          });
    } else {
      reader([&](const char* d, size_t n) {
        s.body.append(d, n);
        return paced();
      });
    }
    answer(std::move(s), matches(req), logic, &res);
  };
  if (method == "POST") svr_->Post(pattern, h);
  else if (method == "PATCH") svr_->Patch(pattern, h);
  else if (method == "DELETE") svr_->Delete(pattern, h);
}

// resp is an httplib::Response passed as void* because the header names only httplib::Server. The
// request is logged before any hold, so requests() shows waiting ones too.
void FakeServer::answer(SeenRequest seen, const std::vector<std::string>& matches, const Logic& logic, void* resp) {
  auto& res = *static_cast<httplib::Response*>(resp);
  const std::string route = seen.route;
  // Set first so the error handler can tell this route's own 404 from an unknown path.
  res.set_header("X-Fake-Route", route);
  std::optional<Scripted> sc;
  {
    std::unique_lock lk(mu_);
    seen_.push_back(seen);
    auto h = holds_.find(route);
    // Each arrival counts itself and wakes the others; all proceed once waiting reaches need. With
    // hold(route, 2) the first waits, the second makes waiting 2 and both go; the count is not
    // reset, so a third request finds 3 >= 2 and goes at once. release sets need to 0, which opens
    // the wait and skips holding later.
    if (h != holds_.end() && h->second.need > 0) {
      ++h->second.waiting;
      cv_.notify_all();
      cv_.wait(lk, [&] { return stopping_ || holds_[route].waiting >= holds_[route].need; });
    }
    auto it = scripts_.find(route);
    // The reply is copied under the lock so its delays and stalls run without blocking other
    // requests.
    if (it != scripts_.end() && !it->second.empty()) {
      sc = it->second.front();
      // A times of 1 removes the entry after this use, 3 after three; zero or a negative value is
      // never counted down, so the entry answers every later request.
      if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    }
  }
  if (sc) {
    if (sc->delay_ms > 0) sleep_ms(sc->delay_ms);
    if (sc->drop_after_request) {
      // The request was read in full before answer() runs, so the client has sent everything and
      // then reads end of stream with no status.
      drop_connection(port_, seen.remote_port);
      return;
    }
    res.status = sc->status;
    for (const auto& [k, v] : sc->headers) res.set_header(k, v);
    if (sc->stall_after_headers) {
      // The head goes out, then the provider waits until stop and ends the connection by returning
      // false.
      res.set_chunked_content_provider(sc->content_type, [this](size_t, httplib::DataSink&) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      });
      return;
    }
    if (sc->trickle_bytes_per_s > 0) {
      // gap is whole milliseconds per byte: 10 bytes/s gives 100 ms, and rates above 1000 give 0.
      // sent is the offset of the next byte; with an empty body a space is written forever.
      res.set_chunked_content_provider(sc->content_type, [this, b = sc->body, gap = 1000 / sc->trickle_bytes_per_s](
                                                             size_t sent, httplib::DataSink& sink) {
        if (!b.empty() && sent >= b.size()) {
          sink.done();
          return true;
        }
        sleep_ms(gap);
        if (stopping_) return false;
        return sink.write(b.empty() ? " " : &b[sent], 1);
      });
      return;
    }
    if (sc->drop_mid_body) {
      std::string b = sc->body.empty() ? std::string(R"({"partial":"answer that never ends"})") : sc->body;
      // Declares the full length but writes half and returns false, so the client sees a short
      // body and a closed connection.
      res.set_content_provider(b.size(), sc->content_type, [b](size_t, size_t, httplib::DataSink& sink) {
        sink.write(b.data(), b.size() / 2);
        return false;
      });
      return;
    }
    // An empty scripted body sends status and headers with no content.
    if (!sc->body.empty()) res.set_content(sc->body, sc->content_type);
    return;
  }
  // Route logic runs under mu_ and must set status; one that does not leaves 500. An empty body,
  // as for 204, sends no content.
  int status = 500;
  std::string body;
  {
    std::lock_guard lk(mu_);
    logic(seen, matches, status, body);
  }
  res.status = status;
  if (!body.empty()) res.set_content(body, "application/json");
}

// The caller holds mu_, as all route logic does. The token follows the seven characters of "Bearer
// "; one that is unknown, expired or revoked fails.
bool FakeServer::authorized(const SeenRequest& r) const {
  auto h = r.header("Authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return false;
  auto it = access_.find(h->substr(7));
  return it != access_.end() && !it->second.expired && !it->second.revoked;
}

json FakeServer::user_json_locked(const std::string& email) const {
  return {{"id", "u-1"},
          {"email", email},
          {"name", user_name_ ? json(*user_name_) : json(nullptr)},
          {"role", "member"},
          {"is_active", true}};
}

// Each call mints "A<n>" and "R<n>" from one counter value, e.g. counter 4 gives A5 and R5, and
// makes the email current for GET /v1/me. An expires_in_ of zero or less marks the access token
// expired from the start; the refresh lifetime is 30 days, 2592000 s.
json FakeServer::token_response_locked(const std::string& email) {
  const int n = ++counter_;
  const std::string a = "A" + std::to_string(n), r = "R" + std::to_string(n);
  access_[a] = Access{r, expires_in_ <= 0, false};
  refresh_[r] = email;
  current_email_ = email;
  return {{"access_token", a},      {"expires_in", expires_in_},
          {"refresh_token", r},     {"refresh_expires_in", 30 * 24 * 3600},
          {"token_type", "bearer"}, {"user", user_json_locked(email)},
          {"tenant", tenant_json()}};
}

// Scripts queue per route and are used in the order given.
void FakeServer::script(const std::string& route, Scripted s) {
  std::lock_guard lk(mu_);
  scripts_[route].push_back(std::move(s));
}

// Restarts the count for route: need n, none waiting yet.
void FakeServer::hold(const std::string& route, int n) {
  std::lock_guard lk(mu_);
  holds_[route] = Hold{n, 0};
}

void FakeServer::release(const std::string& route) {
  std::lock_guard lk(mu_);
  holds_[route].need = 0;
  cv_.notify_all();
}

void FakeServer::pace_body(const std::string& route, std::optional<size_t> bytes_per_s) {
  std::lock_guard lk(mu_);
  if (bytes_per_s) paces_[route] = *bytes_per_s;
  else paces_.erase(route);
}

std::optional<size_t> FakeServer::body_pace(const std::string& route) const {
  std::lock_guard lk(mu_);
  auto it = paces_.find(route);
  if (it == paces_.end()) return std::nullopt;
  return it->second;
}

void FakeServer::set_expires_in(int64_t secs) {
  std::lock_guard lk(mu_);
  expires_in_ = secs;
}
void FakeServer::set_user_name(std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  user_name_ = std::move(name);
}
void FakeServer::set_consent_required(bool on) {
  std::lock_guard lk(mu_);
  consent_required_ = on;
}
void FakeServer::set_polls_until_completed(int n) {
  std::lock_guard lk(mu_);
  polls_until_completed_ = n;
}
void FakeServer::set_speaker_profiles(std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  speaker_profiles_ = std::move(names);
}

// Verify erases used tokens, so only unused ones are found.
std::optional<std::string> FakeServer::magic_token_for(const std::string& email) const {
  std::lock_guard lk(mu_);
  for (auto it = magic_.rbegin(); it != magic_.rend(); ++it)
    if (it->second == email) return it->first;
  return std::nullopt;
}

std::string FakeServer::add_magic_token(const std::string& email) {
  std::lock_guard lk(mu_);
  std::string t = "M" + std::to_string(++counter_);
  magic_[t] = email;
  return t;
}

std::pair<std::string, std::string> FakeServer::issue_tokens() {
  std::lock_guard lk(mu_);
  // Issued to current_email_, which stays the current user.
  json j = token_response_locked(current_email_);
  return {j["access_token"], j["refresh_token"]};
}

void FakeServer::expire_access(const std::string& token) {
  std::lock_guard lk(mu_);
  // An unknown token gets a new entry that is already expired.
  access_[token].expired = true;
}

void FakeServer::expire_all_access() {
  std::lock_guard lk(mu_);
  for (auto& [t, info] : access_) info.expired = true;
}

bool FakeServer::access_valid(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = access_.find(token);
  return it != access_.end() && !it->second.expired && !it->second.revoked;
}

bool FakeServer::refresh_valid(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = refresh_.find(token);
  return it != refresh_.end() && !it->second.empty();
}

std::string FakeServer::add_recording(json fields) {
  std::lock_guard lk(mu_);
  // value() evaluates its default first, so a counter value is used even when fields carries an
  // id.
  const std::string id = fields.value("id", "srv-" + std::to_string(++counter_));
  json rec = {{"id", id},
              {"created_at", "2026-12-15T09:00:00Z"},
              {"updated_at", "2026-12-15T09:00:00Z"},
              {"title", nullptr},
              {"state", "completed"},
              {"language", "de"},
              {"source_type", "desktop"},
              {"audio", {{"duration_seconds", 60}, {"size_bytes", 1000}, {"format", "ogg"}}},
              {"transcript_available", true},
              {"summary_available", true},
              {"error_message", nullptr}};
  // Given fields replace defaults whole, so an "audio" object replaces all three audio fields.
  // Records start completed, so GET polling leaves them as they are.
  for (auto& [k, v] : fields.items()) rec[k] = v;
  recordings_[id] = rec;
  recording_order_.push_back(id);
  return id;
}

std::optional<json> FakeServer::recording(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = recordings_.find(id);
  if (it == recordings_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy so the log can be read while handlers keep appending.
std::vector<SeenRequest> FakeServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<SeenRequest> FakeServer::requests_to(const std::string& route) const {
  std::lock_guard lk(mu_);
  std::vector<SeenRequest> out;
  for (const auto& s : seen_)
    if (s.route == route) out.push_back(s);
  return out;
}

size_t FakeServer::count(const std::string& route) const { return requests_to(route).size(); }

// Clears only the log; scripts, holds and stored data stay.
void FakeServer::clear_requests() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

}  // namespace quorvel::testing

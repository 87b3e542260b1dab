// A stand-in for the server's REST interface over HTTPS on 127.0.0.1, signed by the test CA
// (or by a foreign CA). It issues, expires, rotates and revokes tokens, keeps uploaded recordings
// that move to "completed", records every request it sees, and can be scripted per route
// ("POST /v1/auth/refresh", "GET /v1/recordings/{id}", ...) with a status, headers and body, a delay,
// a stall after the headers, a trickled body, a dropped connection, or a barrier that holds answers
// back; request bodies can be read slowly (a slow uplink) or not at all (a stalled one).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace quorvel::testing {

struct SeenPart {
  std::string name, filename, content_type, content;
};

struct SeenRequest {
  std::string route;  // "GET /v1/me"; "?" for unknown paths
  std::string method;
  std::string target;   // raw path and query as sent
  int remote_port = 0;  // tells the client's connections apart
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<SeenPart> parts;  // multipart parts in order
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const;  // the body parsed (null when it is no JSON)
};

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool stall_after_headers = false;  // sends the head, then never the body
  bool drop_mid_body = false;        // sends the head and half the body, then closes
  // Reads the whole request, then closes the connection without a byte of answer, as a server that
  // dies while it works does.
  bool drop_after_request = false;
  // Sends the body a byte at a time at this pace (an endless one when the body is empty).
  int trickle_bytes_per_s = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the answer
  int times = 1;                                             // how many requests it answers; -1: all
};

class FakeServer {
 public:
  struct Options {
    bool foreign_ca = false;  // serve a certificate of the untrusted CA
    // Keep idle connections as a production server does (75 s, 1000 requests) instead of the
    // library's 5 s and 5 requests. The server's end then waits for its clients to hang up.
    bool keep_alive = false;
    // Receive buffer of every connection (0: the system's). A small one makes a slowly read body hold
    // the client back at once instead of after megabytes.
    int receive_buffer_bytes = 0;
  };
  FakeServer();
  explicit FakeServer(Options o);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Scripting.
  void script(const std::string& route, Scripted s);
  // Holds answers of `route` until `n` requests to it are waiting.
  void hold(const std::string& route, int n);
  // Lets every answer of `route` held so far go, and holds none after.
  void release(const std::string& route);
  // Reads request bodies of `route` at about `bytes_per_s`; 0 stops reading them after the first
  // piece until the server ends or 60 s have passed; nullopt reads at full speed again.
  void pace_body(const std::string& route, std::optional<size_t> bytes_per_s);
  void set_expires_in(int64_t secs);
  void set_user_name(std::optional<std::string> name);
  void set_consent_required(bool on);
  void set_polls_until_completed(int n);
  void set_speaker_profiles(std::vector<std::string> names);

  // Tokens.
  std::optional<std::string> magic_token_for(const std::string& email) const;
  std::string add_magic_token(const std::string& email);  // as if a link had been sent
  // Issues a pair directly: {access, refresh}.
  std::pair<std::string, std::string> issue_tokens();
  void expire_access(const std::string& token);
  void expire_all_access();
  bool access_valid(const std::string& token) const;
  bool refresh_valid(const std::string& token) const;

  // Recordings.
  std::string add_recording(nlohmann::json fields);  // returns its id
  std::optional<nlohmann::json> recording(const std::string& id) const;

  // What was seen.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(const std::string& route) const;
  size_t count(const std::string& route) const;
  void clear_requests();

 private:
  struct Access {
    std::string refresh;
    bool expired = false;
    bool revoked = false;
  };
  struct Hold {
    int need = 0;
    int waiting = 0;
  };
  using Logic = std::function<void(SeenRequest&, const std::vector<std::string>& m, int& status, std::string& body)>;
  void on(const std::string& method, const std::string& pattern, const std::string& route, Logic logic);
  void answer(SeenRequest seen, const std::vector<std::string>& matches, const Logic& logic, void* res);
  bool authorized(const SeenRequest& r) const;  // under mu_
  nlohmann::json token_response_locked(const std::string& email);
  nlohmann::json user_json_locked(const std::string& email) const;
  void sleep_ms(int ms) const;
  std::optional<size_t> body_pace(const std::string& route) const;

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::vector<Scripted>> scripts_;
  std::map<std::string, Hold> holds_;
  std::map<std::string, size_t> paces_;
  int64_t expires_in_ = 3600;
  std::optional<std::string> user_name_ = std::string("Test Nutzer");
  bool consent_required_ = false;
  int polls_until_completed_ = 1;
  std::vector<std::string> speaker_profiles_{"Anna Berger", "Jonas Keller"};
  int counter_ = 0;
  std::map<std::string, std::string> magic_;  // token -> email
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> refresh_;  // token -> email ("" when revoked)
  std::string current_email_ = "nutzer@example.test";
  std::map<std::string, nlohmann::json> recordings_;
  std::vector<std::string> recording_order_;
  std::map<std::string, int> polls_;
  std::map<std::string, std::string> idempotency_;
  std::map<std::string, nlohmann::json> summaries_;
  std::vector<nlohmann::json> consents_;
};

}  // namespace quorvel::testing

// Shared pieces for tests of the server client: a clock that moves only when told, and a client
// wired to a fake server through the test CA with an in-memory credential store.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "api/client.h"
#include "session_store/memory_backend.h"
#include "support/fake_server.h"
#include "support/test_pki.h"
#include "time.h"

namespace quorvel::testing {

class ManualClock : public timeutil::Clock {
 public:
  timeutil::SysTime now_system() const override {
    return timeutil::SysTime(std::chrono::seconds(1'800'000'000)) + offset();
  }
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + offset();
  }
  void advance(std::chrono::seconds s) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
  }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
  std::atomic<int64_t> offset_ns_{0};
};

struct ClientRig {
  std::shared_ptr<session_store::MemoryBackend> store = std::make_shared<session_store::MemoryBackend>();
  ManualClock clock;
  session_store::TokenCell access;
  session_store::TokenCell refresh;
  std::unique_ptr<api::ApiClient> client;

  explicit ClientRig(const std::string& base_url, long timeout_ms = 20'000, bool trust_test_ca = true) {
    api::ClientOptions o;
    o.store = store;
    o.clock = &clock;
    o.http.timeout_ms = timeout_ms;
    if (trust_test_ca) o.http.extra_ca_pem = test_pki().ca_text();
    o.upload_timeout_ms = timeout_ms;
    auto c = api::ApiClient::create(base_url, access, refresh, std::move(o));
    if (!c) throw std::runtime_error(c.error().display());
    client = std::make_unique<api::ApiClient>(std::move(*c));
  }
  // Signs in directly at the server and puts the pair into the cells and the store.
  std::pair<std::string, std::string> sign_in(FakeServer& server) {
    auto [a, r] = server.issue_tokens();
    access.set(a);
    refresh.set(r);
    store->put("com.quorvel.desktop", "session", R"({"jwt":")" + a + R"(","refresh_token":")" + r + R"("})");
    return {a, r};
  }
};

}  // namespace quorvel::testing

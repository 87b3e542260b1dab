// Shared pieces for tests of the server client: a client on a clock that moves only when told,
// wired to a fake server through the test CA with an in-memory credential store.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "api/client.h"
#include "session_store/memory_backend.h"
#include "support/fake_server.h"
#include "support/manual_clock.h"
#include "support/test_pki.h"
#include "time.h"

namespace quorvel::testing {

struct ClientRig {
  std::shared_ptr<session_store::MemoryBackend> store = std::make_shared<session_store::MemoryBackend>();
  test::ManualClock clock;
  session_store::TokenCell access;
  session_store::TokenCell refresh;
  std::unique_ptr<api::ApiClient> client;

  explicit ClientRig(const std::string& base_url, long timeout_ms = 20'000, bool trust_test_ca = true)
      : ClientRig(base_url, [&](api::ClientOptions& o) {
          o.http.timeout_ms = timeout_ms;
          if (!trust_test_ca) o.http.extra_ca_pem.clear();
          o.upload_stall_timeout_s = std::max(1L, timeout_ms / 1000);
        }) {}
  // A client whose options `tune` changes from those above.
  ClientRig(const std::string& base_url, const std::function<void(api::ClientOptions&)>& tune) {
    api::ClientOptions o;
    o.store = store;
    o.clock = &clock;
    o.http.timeout_ms = 20'000;
    o.http.extra_ca_pem = test_pki().ca_text();
    o.upload_stall_timeout_s = 20;
    tune(o);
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

// Requests through a proxy, as offices have one: real libcurl through a local CONNECT proxy to the
// fake HTTPS server, the desktop's own proxy answered by GLib, and the proxy's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "support/api_fixture.h"
#include "support/connect_proxy.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/update_package.h"
#include "support/update_server.h"

namespace quorvel {
namespace {

using testing::ClientRig;
using testing::ConnectProxy;
using testing::FakeServer;
using testing::FixedProxy;

// A client whose every request the resolver sends through `answer`.
std::unique_ptr<ClientRig> rig_through(const std::string& base_url, const std::shared_ptr<FixedProxy>& resolver) {
  return std::make_unique<ClientRig>(base_url, [&](api::ClientOptions& o) { o.http.proxy = resolver; });
}

// The proxy's "200 Connection established" is no answer of the server's: each request reaches it.
TEST(ThroughAProxy, EveryRequestReachesTheServer) {
  struct Case {
    const char* name;
    std::string route;
    std::function<bool(api::ApiClient&)> call;
  } cases[] = {
      {"magic link", "POST /v1/auth/magic-link/request",
       [](api::ApiClient& c) { return c.request_magic_link("a@b.test").has_value(); }},
      {"logout", "POST /v1/auth/logout",
       [](api::ApiClient& c) { return c.logout(*c.refresh_token().get()).has_value(); }},
      {"delete", "DELETE /v1/recordings/{id}",
       [](api::ApiClient& c) { return c.delete_recording("srv-9").has_value(); }},
      {"me", "GET /v1/me", [](api::ApiClient& c) { return c.me().has_value(); }},
  };
  FakeServer server;
  ConnectProxy proxy;
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client: its first request opens a new connection through the proxy.
    auto resolver = std::make_shared<FixedProxy>(proxy.url());
    auto rig = rig_through(server.base_url(), resolver);
    rig->sign_in(server);
    if (c.route == "DELETE /v1/recordings/{id}") server.add_recording({{"id", "srv-9"}});
    const size_t connects = proxy.connects();
    EXPECT_TRUE(c.call(*rig->client));
    EXPECT_EQ(server.count(c.route), 1u);
    EXPECT_GT(proxy.connects(), connects);
    EXPECT_EQ(proxy.targets().back(), target);
    ASSERT_FALSE(resolver->asked().empty());
    EXPECT_EQ(resolver->asked().back().rfind(server.base_url() + "/v1/", 0), 0u) << resolver->asked().back();
  }
}

// A certificate the client does not trust, behind the proxy: a failed send, never a success and
// never a broken answer of the server's.
TEST(ThroughAProxy, AnUntrustedServerBehindTheProxyIsATransportFailure) {
  FakeServer server(FakeServer::Options{.foreign_ca = true});
  ConnectProxy proxy;
  auto rig = rig_through(server.base_url(), std::make_shared<FixedProxy>(proxy.url()));
  rig->sign_in(server);
  auto link = rig->client->request_magic_link("a@b.test");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), AppError::Kind::ApiError);
  EXPECT_EQ(link.error().text().rfind("send: ", 0), 0u) << link.error().text();
  auto me = rig->client->me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().kind(), AppError::Kind::ApiError);
  EXPECT_EQ(me.error().text().rfind("send: ", 0), 0u) << me.error().text();
  EXPECT_EQ(proxy.tunnels(), 2u);
}

// A proxy that asks for a password, refuses the tunnel or cannot be reached is no answer of the
// server's: the error says the proxy refused, and credentials in the proxy's URL get through.
TEST(ThroughAProxy, ARefusalByTheProxyIsNoAnswerOfTheServer) {
  FakeServer server;
  ConnectProxy proxy;
  proxy.require_credentials("anna:geheim%");
  int closed_port = 0;
  {
    ConnectProxy gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string proxy_url;
    int refuse = 0;
    bool arrives = false;
  } cases[] = {
      {"407 without credentials", proxy.url()},
      {"407 for wrong credentials", proxy.url("anna:falsch")},
      {"403", proxy.url("anna:geheim%25"), 403},
      {"502", proxy.url("anna:geheim%25"), 502},
      {"proxy not listening", "http://127.0.0.1:" + std::to_string(closed_port)},
      {"credentials in the proxy's URL", proxy.url("anna:geheim%25"), 0, true},
  };
  const std::string route = "POST /v1/auth/magic-link/request";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    if (c.refuse) proxy.refuse(c.refuse, 1);
    auto rig = rig_through(server.base_url(), std::make_shared<FixedProxy>(c.proxy_url));
    auto link = rig->client->request_magic_link("a@b.test");
    EXPECT_EQ(server.count(route), c.arrives ? 1u : 0u);
    if (c.arrives) {
      EXPECT_TRUE(link) << link.error().display();
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), AppError::Kind::ProxyRefused) << link.error().display();
    EXPECT_EQ(link.error().code(), std::string("ProxyRefused"));
    // Worded once, on the host: the page and the upload's row show this text as it is.
    EXPECT_EQ(link.error().text().rfind("Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (", 0), 0u)
        << link.error().text();
    EXPECT_EQ(link.error().http_status(), std::nullopt);
  }
}

// The desktop's answer decides, over the environment's proxy variables: a direct answer connects
// directly, a proxy answer goes through it even for an address the environment's no_proxy names.
TEST(ThroughAProxy, TheResolversAnswerDecides) {
  FakeServer server;
  ConnectProxy proxy;
  const std::string route = "POST /v1/auth/magic-link/request";
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    size_t connects;
  } cases[] = {
      {"direct", "", 0},
      {"through the proxy", proxy.url(), 1},
      {"cannot tell: the environment's defaults", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.connects();
    auto rig = rig_through(server.base_url(), std::make_shared<FixedProxy>(c.answer));
    EXPECT_TRUE(rig->client->request_magic_link("a@b.test"));
    EXPECT_EQ(proxy.connects() - before, c.connects);
  }
  EXPECT_EQ(server.count(route), 3u);
}

// The updater's download through the proxy: one start, with the package's own length.
TEST(ThroughAProxy, ADownloadStartsOnceWithThePackagesLength) {
  testing::UpdateServer updates;
  const std::string pkg(300 * 1024, 'p');
  updates.put_package("p.tar", pkg);
  ConnectProxy proxy;
  auto http = api::HttpClient::create(
      {.extra_ca_pem = testing::test_pki().ca_text(), .proxy = std::make_shared<FixedProxy>(proxy.url())});
  ASSERT_TRUE(http);
  std::vector<std::optional<uint64_t>> starts;
  std::string got;
  api::DownloadRequest req;
  req.url = updates.package_url("p.tar");
  req.on_start = [&](std::optional<uint64_t> length) {
    starts.push_back(length);
    return true;
  };
  req.on_chunk = [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  };
  auto r = (*http)->download(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(starts, (std::vector<std::optional<uint64_t>>{pkg.size()}));
  EXPECT_EQ(got, pkg);
  EXPECT_EQ(proxy.tunnels(), 1u);
}

TEST(DesktopProxy, PicksTheFirstAnswerLibcurlCanUse) {
  struct Case {
    std::vector<const char*> answers;
    std::optional<std::string> picked;
  } cases[] = {
      {{"direct://"}, ""},
      {{"http://u:p@proxy.example:3128", "direct://"}, "http://u:p@proxy.example:3128"},
      {{"socks://proxy.example:1080"}, "socks5h://proxy.example:1080"},
      {{"ftp://proxy.example:21", "https://proxy.example:443"}, "https://proxy.example:443"},
      {{"ftp://proxy.example:21"}, "ftp://proxy.example:21"},
      {{}, std::nullopt},
  };
  for (auto& c : cases) {
    c.answers.push_back(nullptr);
    EXPECT_EQ(platform::pick_proxy(c.answers.data()), c.picked) << (c.answers[0] ? c.answers[0] : "none");
  }
}

// GLib's answer in the program itself (the harness process): from the environment's proxy
// variables, or from GNOME's proxy settings (set with gsettings in a settings file of the test's
// own), for the sign-in, the session, the sign-out and the update check alike.
TEST(DesktopProxy, TheProgramGoesThroughTheDesktopsProxy) {
  FakeServer server;
  ConnectProxy proxy;
  proxy.require_credentials("anna:geheim");
  testing::UpdateServer updates;
  const testing::SigningKey key = testing::make_signing_key();
  const std::string api_target = "127.0.0.1:" + std::to_string(server.port());
  const std::string update_target = updates.base_url().substr(std::string("https://").size());
  const auto port = std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> gsettings;  // "key value" of org.gnome.system.proxy(.https)
    bool through;
  } cases[] = {
      {"https_proxy with credentials",
       {{"https_proxy", proxy.url("anna:geheim")}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       {},
       true},
      {"no_proxy names the server",
       {{"https_proxy", proxy.url("anna:geheim")}, {"no_proxy", "127.0.0.1,localhost"}},
       {},
       false},
      {"GNOME's manual proxy",
       {},
       {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy ignore-hosts []",
        "org.gnome.system.proxy.https host 127.0.0.1", "org.gnome.system.proxy.https port " + port},
       true},
      {"GNOME's proxy leaves out the local host by default",
       {},
       {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy.https host 127.0.0.1",
        "org.gnome.system.proxy.https port " + port},
       false},
      {"GNOME without a proxy", {}, {"org.gnome.system.proxy mode none"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto env = c.env;
    if (!c.gsettings.empty()) {
      const std::string config = (dir / "config").string();
      env.insert(env.end(), {{"XDG_CURRENT_DESKTOP", "GNOME"},
                             {"GSETTINGS_BACKEND", "keyfile"},
                             {"XDG_CONFIG_HOME", config},
                             {"https_proxy", ""},
                             {"no_proxy", ""},
                             {"NO_PROXY", ""}});
      // GNOME's proxy takes no password: this row's proxy asks for none.
      proxy.require_credentials(std::nullopt);
      for (const auto& s : c.gsettings) {
        const std::string cmd = "XDG_CONFIG_HOME='" + config + "' GSETTINGS_BACKEND=keyfile gsettings set " + s;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      }
    } else {
      proxy.require_credentials("anna:geheim");
    }
    server.clear_requests();
    const size_t before = proxy.tunnels();
    test::HarnessProcess h({.data_dir = dir / "data",
                            .ca_file = testing::test_pki().ca_pem.string(),
                            .env = env,
                            .extra_args = {"--update-endpoint", updates.endpoint_template(), "--update-key",
                                           key.public_key_config(), "--install-root", (dir / "prefix").string()}});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    ASSERT_TRUE(h.call("settings_update", {{"updates", {{"apiBaseUrl", server.base_url()}}}}).contains("ok"));
    const std::string email = "anna@example.test";
    const Json link = h.call("auth_request_magic_link", {{"email", email}});
    EXPECT_TRUE(link.contains("ok")) << json::dump(link);
    EXPECT_EQ(server.count("POST /v1/auth/magic-link/request"), 1u);
    const auto token = server.magic_token_for(email);
    ASSERT_TRUE(token);
    const Json user = h.call("auth_verify_magic_link", {{"token", *token}});
    EXPECT_TRUE(user.contains("ok")) << json::dump(user);
    EXPECT_EQ(h.call("auth_status")["ok"]["authenticated"], true);
    EXPECT_TRUE(h.call("auth_logout").contains("ok"));
    EXPECT_EQ(server.count("POST /v1/auth/logout"), 1u);
    const size_t checks = updates.check_targets().size();
    const Json check = h.call("plugin:updater|check");
    EXPECT_TRUE(check.contains("ok")) << json::dump(check);
    EXPECT_EQ(updates.check_targets().size(), checks + 1);
    const auto targets = proxy.targets();
    const auto seen = [&](const std::string& t) {
      return std::find(targets.begin(), targets.end(), t) != targets.end();
    };
    if (c.through) {
      EXPECT_GE(proxy.tunnels() - before, 4u);
      EXPECT_TRUE(seen(api_target));
      EXPECT_TRUE(seen(update_target));
    } else {
      EXPECT_EQ(proxy.tunnels() - before, 0u);
    }
    h.finish();
  }
}

}  // namespace
}  // namespace quorvel

// Requests through a proxy, as offices have one: real libcurl through a local CONNECT proxy to the
// fake HTTPS server, the desktop's own proxy answered by GLib, and the proxy's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A proxy that asks for a password, refuses the tunnel, cannot be reached or is of a kind libcurl
// cannot use is no answer of the server's: the error says the proxy refused without quoting its
// password, and credentials in the proxy's URL get through.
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
      {"a kind libcurl cannot use", "ftp://anna:geheim%25@127.0.0.1:" + std::to_string(proxy.port())},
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
    EXPECT_EQ(link.error().display().find("geheim"), std::string::npos) << link.error().display();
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

// Sets (or, with nullopt, removes) environment variables for a scope and puts the old values back.
// libcurl takes a variable that is set but empty for "no proxy", so the others are removed.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      old_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : old_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// Where the desktop has no proxy setting of its own, the environment's variables count as libcurl
// reads them, also where the resolver read them its own way (libproxy's answer from http_proxy).
TEST(ThroughAProxy, WithoutTheDesktopsProxyTheEnvironmentCountsAsLibcurlReadsIt) {
  FakeServer server;
  ConnectProxy proxy;
  const std::string hostport = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool through;
  } cases[] = {
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
      {"all_proxy", {{"all_proxy", proxy.url()}}, true},
      {"https_proxy without a scheme", {{"https_proxy", hostport}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
      {"http_proxy is not for https://", {{"http_proxy", proxy.url()}}, false},
      {"no_proxy *", {{"https_proxy", proxy.url()}, {"no_proxy", "*"}}, false},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> none;
  for (const char* v :
       {"ALL_PROXY", "all_proxy", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
    none.emplace_back(v, std::nullopt);
  // GNOME without a proxy answers direct; libproxy reading the environment may answer the proxy.
  platform::ProxyAnswer gnome_none{.proxies = {"direct://"}};
  platform::ProxyAnswer libproxy_env{.proxies = {proxy.url()}, .desktop = {.from_environment = true}};
  for (const auto& answer : {gnome_none, libproxy_env}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + answer.proxies.front());
      ScopedEnv cleared(none);
      ScopedEnv set(c.env);
      const size_t before = proxy.connects();
      auto rig = rig_through(server.base_url(), std::make_shared<FixedProxy>(answer));
      EXPECT_TRUE(rig->client->request_magic_link("a@b.test"));
      EXPECT_EQ(proxy.connects() - before, c.through ? 1u : 0u);
    }
  }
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

// GLib's answer in the program itself (the harness process): the environment's proxy variables
// as libcurl reads them, or GNOME's proxy settings (set with gsettings in a settings file of the test's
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
  // A PAC file that names the proxy, as a file and from a loopback web server.
  test::TempDir pac_dir;
  const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + port + "\"; }\n";
  const auto pac_file = pac_dir / "proxy.pac";
  {
    std::FILE* f = std::fopen(pac_file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(pac.c_str(), f);
    std::fclose(f);
  }
  // libproxy's own HTTP client did not take cpp-httplib's answer; a plain HTTP/1.0 one it takes.
  const int pac_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in pac_addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t pac_len = sizeof pac_addr;
  ASSERT_EQ(::bind(pac_fd, reinterpret_cast<sockaddr*>(&pac_addr), sizeof pac_addr), 0);
  ASSERT_EQ(::listen(pac_fd, 8), 0);
  ASSERT_EQ(::getsockname(pac_fd, reinterpret_cast<sockaddr*>(&pac_addr), &pac_len), 0);
  const int pac_port = ntohs(pac_addr.sin_port);
  std::jthread pac_thread([&](std::stop_token) {
    for (int c; (c = ::accept(pac_fd, nullptr, nullptr)) >= 0; ::close(c)) {
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
          std::to_string(pac.size()) + "\r\n\r\n" + pac;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  struct PacStop {
    int fd;
    ~PacStop() { ::shutdown(fd, SHUT_RDWR), ::close(fd); }
  } pac_stop{pac_fd};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> gsettings;  // "key value" of org.gnome.system.proxy(.http, .https)
    bool through;
    bool password = true;  // the proxy asks for anna's
  } cases[] = {
      {"https_proxy with credentials",
       {{"https_proxy", proxy.url("anna:geheim")}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       {},
       true},
      {"no_proxy names the server",
       {{"https_proxy", proxy.url("anna:geheim")}, {"no_proxy", "127.0.0.1,localhost"}},
       {},
       false},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url("anna:geheim")}, {"no_proxy", ""}, {"NO_PROXY", ""}}, {}, true},
      {"https_proxy without a scheme",
       {{"https_proxy", "anna:geheim@127.0.0.1:" + port}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       {},
       true},
      {"http_proxy is not for https://",
       {{"http_proxy", proxy.url("anna:geheim")}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       {},
       false},
      {"no_proxy *", {{"https_proxy", proxy.url("anna:geheim")}, {"no_proxy", "*"}}, {}, false},
      {"GNOME's manual proxy",
       {},
       {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy ignore-hosts []",
        "org.gnome.system.proxy.https host 127.0.0.1", "org.gnome.system.proxy.https port " + port},
       true,
       false},
      {"GNOME's proxy password reaches its HTTPS proxy",
       {},
       {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy ignore-hosts []",
        "org.gnome.system.proxy.http host 127.0.0.1", "org.gnome.system.proxy.http port " + port,
        "org.gnome.system.proxy.http use-authentication true", "org.gnome.system.proxy.http authentication-user anna",
        "org.gnome.system.proxy.http authentication-password geheim", "org.gnome.system.proxy.https host 127.0.0.1",
        "org.gnome.system.proxy.https port " + port},
       true},
      {"GNOME's PAC file",
       {},
       {"org.gnome.system.proxy mode auto", "org.gnome.system.proxy ignore-hosts []",
        "org.gnome.system.proxy autoconfig-url file://" + pac_file.string()},
       true,
       false},
      {"GNOME's PAC file from a web server",
       {},
       {"org.gnome.system.proxy mode auto", "org.gnome.system.proxy ignore-hosts []",
        "org.gnome.system.proxy autoconfig-url http://127.0.0.1:" + std::to_string(pac_port) + "/proxy.pac"},
       true,
       false},
      {"GNOME's proxy leaves out the local host by default",
       {},
       {"org.gnome.system.proxy mode manual", "org.gnome.system.proxy.https host 127.0.0.1",
        "org.gnome.system.proxy.https port " + port},
       false,
       false},
      {"GNOME without a proxy", {}, {"org.gnome.system.proxy mode none"}, false, false},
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
      for (const auto& s : c.gsettings) {
        const std::string cmd = "XDG_CONFIG_HOME='" + config + "' GSETTINGS_BACKEND=keyfile gsettings set " + s;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      }
    }
    proxy.require_credentials(c.password ? std::optional<std::string>("anna:geheim") : std::nullopt);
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

// The proxy's choice: the mapping of the desktop's answers, the texts, and the bounded, kept lookups.
#include "api/proxy.h"

#include <gtest/gtest.h>

#include <future>

#include "support/eventually.h"
#include "support/manual_clock.h"

namespace quorvel::api {
namespace {

using Kind = ProxyRoute::Kind;

}  // namespace

void PrintTo(const ProxyRoute& r, std::ostream* os) {
  *os << "{kind " << static_cast<int>(r.kind) << ", url \"" << r.url << "\", shown \"" << r.shown << "\"}";
}

namespace {

using platform::DesktopProxySettings;
using platform::ProxyAnswer;

TEST(ProxyRoute, MapsEveryAnswerOfTheDesktop) {
  const DesktopProxySettings own{.own = true};
  const DesktopProxySettings none{};
  const DesktopProxySettings from_env{.from_environment = true};
  DesktopProxySettings gnome_auth = own;
  gnome_auth.http_auth = DesktopProxySettings::Auth{"proxy.example", 3128, "anna", "ge heim@"};
  struct Case {
    const char* name;
    ProxyAnswer answer;
    ProxyRoute route;
  } cases[] = {
      {"a failed lookup leaves the environment", {.error = "Timeout was reached", .desktop = own}, {}},
      {"no answer", {.desktop = own}, {}},
      {"direct, the desktop's own", {{"direct://"}, {}, own}, {Kind::Direct}},
      {"direct without a setting of the desktop's", {{"direct://"}, {}, none}, {}},
      {"the environment read by the resolver", {{"http://proxy.example:3128"}, {}, from_env}, {}},
      {"credentials kept, not shown",
       {{"http://u:p@proxy.example:3128", "direct://"}, {}, own},
       {Kind::Proxy, "http://u:p@proxy.example:3128", "http://…@proxy.example:3128"}},
      {"GNOME's SOCKS proxy",
       {{"socks5://proxy.example:1080", "socks4a://proxy.example:1080", "socks4://proxy.example:1080"}, {}, own},
       {Kind::Proxy, "socks5h://proxy.example:1080", "socks5h://proxy.example:1080"}},
      {"socks",
       {{"socks://proxy.example:1080"}, {}, own},
       {Kind::Proxy, "socks5h://proxy.example:1080", "socks5h://proxy.example:1080"}},
      {"socks4",
       {{"socks4://proxy.example:1080"}, {}, own},
       {Kind::Proxy, "socks4a://proxy.example:1080", "socks4a://proxy.example:1080"}},
      {"the first kind libcurl can use",
       {{"ftp://proxy.example:21", "https://proxy.example:443"}, {}, own},
       {Kind::Proxy, "https://proxy.example:443", "https://proxy.example:443"}},
      {"only kinds libcurl cannot use",
       {{"ftp://anna:geheim@proxy.example:21"}, {}, own},
       {Kind::Unusable, "", "ftp://…@proxy.example:21"}},
      {"GNOME's password for its HTTPS proxy",
       {{"http://proxy.example:3128"}, {}, gnome_auth},
       {Kind::Proxy, "http://anna:ge%20heim%40@proxy.example:3128", "http://…@proxy.example:3128"}},
      {"GNOME's password for its SOCKS proxy on the same host and port",
       {{"socks5://PROXY.example:3128"}, {}, gnome_auth},
       {Kind::Proxy, "socks5h://anna:ge%20heim%40@PROXY.example:3128", "socks5h://…@PROXY.example:3128"}},
      {"another port gets no password",
       {{"http://proxy.example:8080"}, {}, gnome_auth},
       {Kind::Proxy, "http://proxy.example:8080", "http://proxy.example:8080"}},
      {"a proxy's own credentials stand",
       {{"http://bert:x@proxy.example:3128"}, {}, gnome_auth},
       {Kind::Proxy, "http://bert:x@proxy.example:3128", "http://…@proxy.example:3128"}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_for(c.answer), c.route) << c.name;
}

TEST(ProxyRoute, TextsNameNoProxysPassword) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"Unsupported proxy scheme for 'ftp://anna:geheim@proxy.example:21'",
       "Unsupported proxy scheme for 'ftp://…@proxy.example:21'"},
      {"via http://a:b/c@d@proxy:1/x and https://host/p@th", "via http://…@proxy:1/x and https://…@th"},
      {"Could not resolve proxy: proxy.example", "Could not resolve proxy: proxy.example"},
      {"socks5h://u:p@h:1", "socks5h://…@h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_userinfo(c.text), c.shown);
}

// A resolver that answers only when told to, or never (a PAC server out of reach): each lookup
// waits until it is stopped or given an answer.
class SlowResolver final : public platform::ProxyResolver {
 public:
  platform::ProxyAnswer lookup(const std::string&, std::stop_token stop) const override {
    std::unique_lock lk(mu_);
    ++asked_;
    cv_.wait(lk, stop, [&] { return answer_.has_value(); });
    if (!answer_) return {.error = "stopped"};
    return *answer_;
  }

  void answer(std::optional<std::string> proxy) {
    std::lock_guard lk(mu_);
    if (proxy) answer_ = ProxyAnswer{.proxies = {*proxy}, .desktop = {.own = true}};
    else answer_.reset();
    cv_.notify_all();
  }
  int asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<ProxyAnswer> answer_;
  mutable int asked_ = 0;
};

TEST(ProxyChoice, NoRequestWaitsLongerThanTheBoundAndTheOutcomeIsKeptAWhile) {
  test::ManualClock clock;
  auto resolver = std::make_shared<SlowResolver>();
  ProxyChoice choice(resolver, clock);
  const std::string url = "https://api.example/v1/me";
  const ProxyRoute through{Kind::Proxy, "http://proxy.example:3128", "http://proxy.example:3128"};
  // Not answered: the request goes on after the bound with the environment's proxy, if any.
  auto first = std::async(std::launch::async, [&] { return choice.route(url); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The lookup's own thread reaches the desktop in its own time.
  ASSERT_TRUE(test::eventually([&] { return resolver->asked() == 1; }));
  clock.advance(ProxyChoice::kBound - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(first.get(), ProxyRoute{});
  // While it is out, the same origin's next requests neither wait nor ask again.
  EXPECT_EQ(choice.route("https://api.example/v1/recordings"), ProxyRoute{});
  EXPECT_EQ(resolver->asked(), 1);
  // A late answer is kept when it comes.
  resolver->answer("http://proxy.example:3128");
  ASSERT_TRUE(test::eventually([&] { return !choice.asking(url); }));
  EXPECT_EQ(choice.route(url), through);
  EXPECT_EQ(resolver->asked(), 1);
  // Kept until the desktop is asked again, which follows its change.
  resolver->answer("http://other.example:3128");
  clock.advance(ProxyChoice::kKeep - std::chrono::milliseconds(1));
  EXPECT_EQ(choice.route(url), through);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(choice.route(url).url, "http://other.example:3128");
  EXPECT_EQ(resolver->asked(), 2);
  // A lookup that never answers is given up, its failure kept, and asked again later.
  resolver->answer(std::nullopt);
  const std::string other = "https://updates.example/x";
  auto never = std::async(std::launch::async, [&] { return choice.route(other); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(ProxyChoice::kBound);
  ASSERT_EQ(never.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(never.get(), ProxyRoute{});
  clock.advance(ProxyChoice::kGiveUp);
  EXPECT_EQ(choice.route(other), ProxyRoute{});
  ASSERT_TRUE(test::eventually([&] { return !choice.asking(other); }));
  EXPECT_EQ(resolver->asked(), 3);
  resolver->answer("http://proxy.example:3128");
  clock.advance(ProxyChoice::kKeepFailed - std::chrono::milliseconds(1));
  EXPECT_EQ(choice.route(other), ProxyRoute{});
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(choice.route(other), through);
  EXPECT_EQ(resolver->asked(), 4);
}

}  // namespace
}  // namespace quorvel::api

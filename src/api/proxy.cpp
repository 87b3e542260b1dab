#include "proxy.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>

#include "origin.h"

namespace quorvel::api {
namespace {

// The parts of a proxy URL "scheme://[userinfo@]host[:port][/]".
struct ProxyUrl {
  std::string scheme, userinfo, host;
  int port = 0;
};

std::optional<ProxyUrl> parse_proxy(std::string_view v) {
  const auto sep = v.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ProxyUrl u{.scheme = std::string(v.substr(0, sep))};
  std::string_view rest = v.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string port(rest.substr(colon + 1));
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || n <= 0 || n > 65535) return std::nullopt;
    u.port = static_cast<int>(n);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::nullopt;
  u.host = std::string(rest);
  return u;
}

// The scheme libcurl gets for one of GLib's: a SOCKS proxy named by the desktop resolves the
// server's name itself (this computer may know no outside names), so SOCKS 5 and 4 become their
// forms with the name sent to the proxy. None for a kind libcurl cannot use.
std::optional<std::string> curl_scheme(std::string_view s) {
  if (s == "http" || s == "https") return std::string(s);
  if (s == "socks" || s == "socks5" || s == "socks5h") return "socks5h";
  if (s == "socks4" || s == "socks4a") return "socks4a";
  return std::nullopt;
}

std::string escaped(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e ? e : "");
  curl_free(e);
  return out;
}

bool same_host(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ProxyRoute route_for(const platform::ProxyAnswer& answer) {
  using Kind = ProxyRoute::Kind;
  const platform::DesktopProxySettings& desktop = answer.desktop;
  // Without the desktop's own setting the environment counts as libcurl reads it, also where the
  // resolver read it first in its own way.
  if (answer.error || answer.proxies.empty() || (!desktop.own && desktop.from_environment)) return {};
  for (const std::string& a : answer.proxies) {
    if (a == "direct://") return {desktop.own ? Kind::Direct : Kind::Environment};
    auto u = parse_proxy(a);
    const auto scheme = u ? curl_scheme(u->scheme) : std::nullopt;
    if (!scheme) continue;
    // GNOME keeps the password with its HTTP proxy only; the same proxy named for HTTPS or SOCKS
    // needs it too.
    const auto& auth = desktop.http_auth;
    if (u->userinfo.empty() && auth && auth->port == u->port && same_host(auth->host, u->host))
      u->userinfo = escaped(auth->user) + ":" + escaped(auth->password);
    std::string url = *scheme + "://" + (u->userinfo.empty() ? "" : u->userinfo + "@") + u->host +
                      (u->port ? ":" + std::to_string(u->port) : "");
    std::string shown = redact_userinfo(url);
    return {Kind::Proxy, std::move(url), std::move(shown)};
  }
  // Only kinds libcurl cannot use: the request fails naming one rather than going around the
  // desktop's proxy.
  return {Kind::Unusable, "", redact_userinfo(answer.proxies.front())};
}

std::string redact_userinfo(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", i)) {
    const size_t start = sep + 3;
    size_t end = text.find_first_of(" \t\r\n'\"<>", start);
    if (end == std::string_view::npos) end = text.size();
    const size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(i, start - i));
    if (at == std::string_view::npos) {
      i = start;
    } else {
      out += "…@";
      i = start + at + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

ProxyChoice::ProxyChoice(std::shared_ptr<const platform::ProxyResolver> resolver, const timeutil::Clock& clock)
    : resolver_(std::move(resolver)), clock_(clock) {}

ProxyChoice::~ProxyChoice() {
  std::vector<std::jthread> lookups;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, e] : entries_) {
      e.lookup.request_stop();
      lookups.push_back(std::move(e.lookup));
    }
  }
  // Joined with the lock free: an ending lookup takes it to note its answer.
  lookups.clear();
}

namespace {

std::string origin_key(const std::string& url) {
  const auto origin = origin_of(url);
  return origin ? origin->text() : url;
}

}  // namespace

bool ProxyChoice::asking(const std::string& url) {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(origin_key(url));
  return it != entries_.end() && it->second.asking;
}

ProxyRoute ProxyChoice::route(const std::string& url) {
  const std::string key = origin_key(url);
  std::unique_lock lk(mu_);
  Entry& e = entries_[key];
  if (e.route && clock_.now_steady() < e.expires) return *e.route;
  if (!e.asking) {
    e.asking = true;
    e.asked = clock_.now_steady();
    e.lookup = std::jthread([this, key, url](std::stop_token stop) {
      const platform::ProxyAnswer answer = resolver_->lookup(url, stop);
      ProxyRoute r = route_for(answer);
      std::lock_guard lk(mu_);
      Entry& e = entries_[key];
      e.route = std::move(r);
      e.expires = clock_.now_steady() + (answer.error ? kKeepFailed : kKeep);
      e.asking = false;
      cv_.notify_all();
    });
  }
  if (!clock_.wait_until(lk, cv_, e.asked + kBound, {}, [&] { return !e.asking; })) {
    // Too slow (a PAC file from far away, or a PAC server out of reach): the request goes on as
    // after a failed lookup, and the lookup's answer is kept when it comes, unless it is so late
    // that it is given up.
    if (clock_.now_steady() >= e.asked + kGiveUp) e.lookup.request_stop();
    return e.route.value_or(ProxyRoute{});
  }
  return *e.route;
}

bool use_route(void* easy, const ProxyRoute& route) {
  CURL* h = static_cast<CURL*>(easy);
  switch (route.kind) {
    case ProxyRoute::Kind::Environment: {
      // libcurl reads the variables itself; a request goes through a proxy when one is named for
      // https:// and no_proxy names no host.
      auto set = [](const char* v) {
        const char* e = std::getenv(v);
        return e && *e;
      };
      return (set("https_proxy") || set("HTTPS_PROXY") || set("all_proxy") || set("ALL_PROXY")) && !set("no_proxy") &&
             !set("NO_PROXY");
    }
    case ProxyRoute::Kind::Direct:
    case ProxyRoute::Kind::Unusable:
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      return false;
    case ProxyRoute::Kind::Proxy:
      // The desktop's answer stands over the environment's no_proxy.
      curl_easy_setopt(h, CURLOPT_PROXY, route.url.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      return true;
  }
  return false;
}

}  // namespace quorvel::api

// The proxy's choice for one request: what the desktop's resolver answers, mapped to what libcurl
// gets, with every lookup bounded in time and its outcome kept a while per origin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "../platform/proxy.h"
#include "../time.h"

namespace quorvel::api {

// What libcurl gets for one request.
struct ProxyRoute {
  enum class Kind {
    Environment,  // no proxy setting of ours: libcurl reads the environment's variables itself
    Direct,       // the desktop says: no proxy
    Proxy,        // through `url`
    Unusable,     // the desktop names only proxies libcurl cannot use: the request fails, naming `shown`
  };
  Kind kind = Kind::Environment;
  std::string url;    // Proxy: for libcurl, credentials kept
  std::string shown;  // Proxy, Unusable: the proxy as texts may name it, without credentials
  bool operator==(const ProxyRoute&) const = default;
};

// The one mapping from the resolver's answer (or its failure) to the route. A failed lookup leaves
// the environment to libcurl; GLib's SOCKS answers get the forms in which the proxy resolves the
// server's name; GNOME's HTTP proxy password goes to the same proxy named for HTTPS or SOCKS.
ProxyRoute route_for(const platform::ProxyAnswer& answer);

// `text` with the user information of every URL in it left out ("http://…@host").
std::string redact_userinfo(std::string_view text);

// Asks the resolver for the route of each request's origin (scheme, host, port): an answer is kept
// for kKeep, a failed lookup for kKeepFailed, then asked again, so the desktop's later changes are
// followed. No request waits more than kBound for a lookup: while one is out longer, requests go on
// as after a failed one, and its answer is kept when it comes; one out for kGiveUp is stopped.
class ProxyChoice {
 public:
  static constexpr std::chrono::seconds kBound{2};
  static constexpr std::chrono::seconds kGiveUp{30};
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr std::chrono::seconds kKeepFailed{30};

  explicit ProxyChoice(std::shared_ptr<const platform::ProxyResolver> resolver,
                       const timeutil::Clock& clock = timeutil::system_clock());
  ~ProxyChoice();
  ProxyChoice(const ProxyChoice&) = delete;
  ProxyChoice& operator=(const ProxyChoice&) = delete;

  ProxyRoute route(const std::string& url);
  // Whether a lookup for `url`'s origin is still out.
  bool asking(const std::string& url);

 private:
  struct Entry {
    std::optional<ProxyRoute> route;  // none before the first lookup ended
    timeutil::SteadyTime expires{};
    timeutil::SteadyTime asked{};
    bool asking = false;
    std::jthread lookup;  // the latest; a new one starts only after it ended
  };

  std::shared_ptr<const platform::ProxyResolver> resolver_;
  const timeutil::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
};

// Sets `route` on the libcurl handle `easy`; true when the request goes through a proxy.
bool use_route(void* easy, const ProxyRoute& route);

}  // namespace quorvel::api

// Which proxy a request goes through, as the desktop answers it per address: its proxy settings,
// the environment's proxy variables or a PAC file.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel::platform {

// What the desktop says beside the resolver's answer.
struct DesktopProxySettings {
  // The desktop has a proxy setting of its own (GNOME's "manual" or "automatic"): its answer stands,
  // a direct one too. Without one the environment's variables count, as libcurl reads them.
  bool own = false;
  // The resolver's answer may be the environment's variables read its own way (libproxy's reading
  // differs from libcurl's: http_proxy for https://, no ALL_PROXY, no scheme-less value).
  bool from_environment = false;
  // GNOME's HTTP proxy with "use authentication", whose password GNOME keeps for it alone.
  struct Auth {
    std::string host;
    int port = 0;
    std::string user, password;
  };
  std::optional<Auth> http_auth;
};

// One lookup: the resolver's proxy URLs, best first ("direct://" for none), or why it failed.
struct ProxyAnswer {
  std::vector<std::string> proxies;
  std::optional<std::string> error;
  DesktopProxySettings desktop;
};

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // Asks about `url`; may take long (a PAC file), and returns soon after `stop` is requested.
  virtual ProxyAnswer lookup(const std::string& url, std::stop_token stop) const = 0;
};

// GLib's default resolver (glib-networking: GNOME's proxy settings, libproxy with the environment
// and PAC). Made on the thread that runs the desktop's main loop, so it follows later changes.
std::shared_ptr<const ProxyResolver> desktop_proxy_resolver();

}  // namespace quorvel::platform

// Which proxy a request goes through, as the desktop answers it per address: its proxy settings,
// the environment's proxy variables or a PAC file.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The proxy URL for `url` ("http://user:password@host:port" keeps its credentials), "" for a
  // direct connection, nullopt when the desktop cannot tell (the HTTP client's own defaults apply).
  virtual std::optional<std::string> proxy_for(const std::string& url) const = 0;
};

// GLib's default resolver (glib-networking: GNOME's proxy settings, libproxy with the environment
// and PAC). Made on the thread that runs the desktop's main loop, so it follows later changes.
std::shared_ptr<const ProxyResolver> desktop_proxy_resolver();

// The first of the desktop's answers libcurl can use, in the resolver's terms: "direct://" is "".
std::optional<std::string> pick_proxy(const char* const* answers);

}  // namespace quorvel::platform

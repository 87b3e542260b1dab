// The desktop's proxy through GLib's GProxyResolver.
#include <gio/gio.h>

#include <string_view>

#include "platform/proxy.h"

namespace quorvel::platform {
namespace {

class GlibProxyResolver final : public ProxyResolver {
 public:
  // The default resolver lives as long as the process; it is thread-safe.
  GlibProxyResolver() : resolver_(g_proxy_resolver_get_default()) {}

  std::optional<std::string> proxy_for(const std::string& url) const override {
    GError* err = nullptr;
    gchar** answers = g_proxy_resolver_lookup(resolver_, url.c_str(), nullptr, &err);
    if (!answers) {
      if (err) g_error_free(err);
      return std::nullopt;
    }
    auto picked = pick_proxy(answers);
    g_strfreev(answers);
    return picked;
  }

 private:
  GProxyResolver* resolver_;
};

}  // namespace

std::optional<std::string> pick_proxy(const char* const* answers) {
  for (const char* const* a = answers; a && *a; ++a) {
    const std::string_view v(*a);
    if (v == "direct://") return std::string();
    // GLib's "socks" means SOCKS 5 first, with the name resolved by the proxy; libcurl's is SOCKS 4.
    if (v.starts_with("socks://")) return "socks5h://" + std::string(v.substr(8));
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
      if (v.starts_with(scheme)) return std::string(v);
  }
  // Only kinds libcurl cannot use (or none): give it the first, so that the request fails naming it
  // rather than going around the desktop's proxy.
  if (answers && *answers) return std::string(*answers);
  return std::nullopt;
}

std::shared_ptr<const ProxyResolver> desktop_proxy_resolver() { return std::make_shared<GlibProxyResolver>(); }

}  // namespace quorvel::platform

#include "proxy.h"

#include <curl/curl.h>

namespace quorvel::api {

bool use_proxy(void* easy, const platform::ProxyResolver* resolver, const std::string& url) {
  if (!resolver) return false;
  const std::optional<std::string> p = resolver->proxy_for(url);
  if (!p) return false;
  CURL* h = static_cast<CURL*>(easy);
  // The resolver's answer stands: the environment's proxy variables, no_proxy among them, were its
  // to weigh. An empty proxy is a direct connection.
  curl_easy_setopt(h, CURLOPT_PROXY, p->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  return !p->empty();
}

}  // namespace quorvel::api

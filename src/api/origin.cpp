/*
 * Reduces URLs to scheme, host and port using libcurl's own parser, and compares them with scheme
 * and host case-insensitive and port exact. redirect_origin parses the current URL and then
 * applies the Location to the same handle, so a relative target is resolved against it. Any parse
 * failure gives no origin.
 */
#include "origin.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <memory>

namespace quorvel::api {
namespace {

bool ieq(const std::string& a, const std::string& b) {
  // The sizes are compared first because strncasecmp over a.size() alone would let one name match
  // a longer name it prefixes.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<Origin> origin_of(CURLU* u) {
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

}  // namespace

std::string Origin::text() const { return fmt::format("{}://{}:{}", scheme, host, port); }

bool same_origin(const Origin& a, const Origin& b) {
  return ieq(a.scheme, b.scheme) && ieq(a.host, b.host) && a.port == b.port;
}

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return origin_of(u.get());
}

std::optional<Origin> redirect_origin(const std::string& current, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // The second set on the same handle resolves a relative Location, such as "/next", against
  // `current`.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return origin_of(u.get());
}

}  // namespace quorvel::api

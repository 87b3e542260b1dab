// The origin rule for redirects: scheme, host and port of a URL, read by libcurl's own URL parser
// so that a Location is resolved as libcurl resolves it when it follows.
#pragma once

#include <optional>
#include <string>

namespace quorvel::api {

// Scheme, host and port of a URL, as a redirect rule compares them.
struct Origin {
  std::string scheme, host, port;
  std::string text() const;
};

bool same_origin(const Origin& a, const Origin& b);

std::optional<Origin> origin_of(const std::string& url);

// Where a Location leads from `current`, resolved as libcurl resolves it when it follows.
std::optional<Origin> redirect_origin(const std::string& current, const std::string& location);

}  // namespace quorvel::api

// What a request that failed before its answer came to: the transport's text, and whether the
// proxy in between refused it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

#include "../error.h"

namespace quorvel::api {

// A request that failed before an answer arrived, with the libcurl description. `proxy_refused`:
// the proxy could not be reached or refused the tunnel (a 407 among them); the server saw nothing.
struct TransportError {
  TransportError(std::string t, bool refused = false) : text(std::move(t)), proxy_refused(refused) {}
  std::string text;
  bool proxy_refused = false;
};

// A failure before the answer. A tunnel the proxy refused, or a proxy out of reach, is told apart:
// the request never left this computer's network.
TransportError failure(CURL* h, CURLcode rc, std::string why, bool through_proxy);

// The one wording of a proxy's refusal, German, with what the transport said in parentheses.
std::string proxy_refused_text(const std::string& detail);

// What a request without an answer gives its caller: ProxyRefused with that wording, else ApiError
// "send: {text}".
AppError not_sent(const TransportError& e);

}  // namespace quorvel::api

/*
 * Turns a libcurl failure that came before any answer into a TransportError, marking when the
 * proxy refused or was out of reach, and turns such an error into the AppError its caller gets.
 */
#include "failure.h"

namespace quorvel::api {

TransportError failure(CURL* h, CURLcode rc, std::string why, bool through_proxy) {
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A tunnel answer outside 2xx (a 407 among them) counts as a refusal, and so does a failed
  // connect, but only when a proxy was in between: then the proxy, not the server, was what could
  // not be reached.
  const bool refused = (connect_code != 0 && (connect_code < 200 || connect_code > 299)) ||
                       rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY ||
                       (through_proxy && rc == CURLE_COULDNT_CONNECT);
  return TransportError(std::move(why), refused);
}

std::string proxy_refused_text(const std::string& detail) {
  return "Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (" + detail +
         "). Bitte die Proxy-Einstellungen pr\u00fcfen.";
}

AppError not_sent(const TransportError& e) {
  return e.proxy_refused ? AppError::proxy_refused(proxy_refused_text(e.text)) : AppError::api("send: " + e.text);
}

}  // namespace quorvel::api

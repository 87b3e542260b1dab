// The proxy's choice for one request: what the desktop's resolver answers, handed to libcurl.
#pragma once

#include <string>

#include "../platform/proxy.h"

namespace quorvel::api {

// Sets the proxy `resolver` names for `url` on the libcurl handle `easy`; true when the request
// goes through one. Without a resolver libcurl's own defaults apply.
bool use_proxy(void* easy, const platform::ProxyResolver* resolver, const std::string& url);

}  // namespace quorvel::api

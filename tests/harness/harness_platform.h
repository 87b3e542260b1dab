// Chooses the harness's audio host and credential backend by name.
#pragma once

#include <string>

#include "platform/services.h"

namespace quorvel::harness {

// Returns an error text for an unknown or unavailable choice, empty on success.
std::string configure_platform(Platform& p, const std::string& audio, const std::string& credentials);

}  // namespace quorvel::harness

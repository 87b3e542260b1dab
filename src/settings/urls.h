// Base addresses of the server and the dashboard: the https rule and the trailing-slash rule.
#pragma once

#include <string>
#include <string_view>

#include "../error.h"

namespace quorvel::settings::urls {

// Trims Unicode white space at both ends; refuses an empty text or one not starting with
// "https://" (InvalidInput, German text naming `label`); returns the trimmed text.
Result<std::string> validate_base_url(std::string_view text, std::string_view label);

// Removes every trailing "/" and nothing else.
std::string trim_trailing_slash(std::string_view text);

}  // namespace quorvel::settings::urls

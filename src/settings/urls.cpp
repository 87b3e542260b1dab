/*
 * Checks and normalizes the base addresses of the server and the dashboard; each error text is
 * German and starts with the caller's label.
 */
#include "urls.h"

#include <fmt/format.h>

#include "../utf8.h"

namespace quorvel::settings::urls {
Result<std::string> validate_base_url(std::string_view text, std::string_view label) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return fail(AppError::invalid_input(fmt::format("{} darf nicht leer sein.", label)));
  if (t.starts_with("https://")) return std::string(t);
  if (t.starts_with("http://"))
    return fail(AppError::invalid_input(fmt::format(
        "{} muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in Entwicklungs-Builds erlaubt.",
        label)));
  return fail(AppError::invalid_input(fmt::format("{} muss mit https:// beginnen.", label)));
}

std::string trim_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace quorvel::settings::urls

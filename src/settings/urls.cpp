#include "urls.h"

#include <fmt/format.h>

namespace quorvel::settings::urls {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when malformed.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = decode_at(s, b, cp);
    if (n == 0 || !is_white_space(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) >> 6) == 2 && e - start < 4) --start;
    char32_t cp;
    size_t n = decode_at(s, start, cp);
    if (n != e - start || !is_white_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

Result<std::string> validate_base_url(std::string_view text, std::string_view label) {
  std::string_view t = trim_unicode_whitespace(text);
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

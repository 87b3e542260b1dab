#include "backend.h"

namespace quorvel::session_store {

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      units += 1;
      i += 1;
      continue;
    }
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

tl::expected<void, std::string> check_secret_length(std::string_view secret) {
  // Each UTF-16 unit needs at least one UTF-8 byte, so short texts need no decoding.
  if (secret.size() > kMaxSecretUtf16Units && utf16_length(secret) > kMaxSecretUtf16Units)
    return tl::unexpected<std::string>(kSecretTooLongText);
  return {};
}

}  // namespace quorvel::session_store

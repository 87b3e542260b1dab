#include "backend.h"

#include "../utf8.h"

namespace quorvel::session_store {

tl::expected<void, std::string> check_secret_length(std::string_view secret) {
  // Each UTF-16 unit needs at least one UTF-8 byte, so short texts need no decoding.
  if (secret.size() > kMaxSecretUtf16Units && utf8::utf16_length(secret) > kMaxSecretUtf16Units)
    return tl::unexpected<std::string>(kSecretTooLongText);
  return {};
}

}  // namespace quorvel::session_store

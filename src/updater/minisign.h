// Update signatures in the minisign format: Ed25519 over the BLAKE2b-512 digest of the package,
// plus a global signature that binds the trusted comment to it. Checked with libsodium.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::updater::minisign {

using KeyId = std::array<uint8_t, 8>;
using Digest = std::array<uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};         // over the package's digest
  std::string trusted_comment;                 // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// The configured key: base64 of the public-key file (a comment line, then the key line).
tl::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// The text of a signature file (four lines). Only the prehashed form ("ED") is taken: legacy
// signatures over the whole message are refused.
tl::expected<Signature, std::string> parse_signature(std::string_view file_text);

// BLAKE2b-512 of a package, fed piece by piece while it downloads.
class Prehash {
 public:
  Prehash();
  void update(const void* data, size_t n);
  Digest finish();

 private:
  crypto_generichash_state state_;
};

// Key id, package signature and global signature, in this order; the first failure is returned.
tl::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, const Digest& package_digest);

// Key id and global signature only: the trusted comment is the key holder's. Needs no package.
tl::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& sig);

// Strict standard base64 (padding required, nothing ignored).
tl::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quorvel::updater::minisign

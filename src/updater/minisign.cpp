/*
 * Reads minisign public-key and signature files and checks a package against them with libsodium.
 * The key arrives as base64 of the whole key file; the signature file arrives as text. A caller
 * parses both, feeds the package through Prehash in pieces, calls finish once and passes the
 * digest to verify. verify checks the key id, then the Ed25519 signature over the digest, then the
 * global signature over the trusted comment. Failures come back as German texts for the user.
 */
#include "minisign.h"

#include <cstring>
#include <vector>

namespace quorvel::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxSignatureFile = 4096;

const std::string kBadKey = "Der Prüfschlüssel für Updates ist ungültig.";
const std::string kBadSignature = "Die Signatur des Updates ist unvollständig oder beschädigt.";

// False when libsodium could not start; nothing is then verified.
bool init_sodium() {
  // A function-local static, so sodium_init runs once however many callers start it, and its
  // result is kept.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines, dropping one final empty line and a CR before each LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop stops when start reaches the end, which is how a final empty line after the last LF
  // is dropped: "a\r\nb\n" gives "a" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

tl::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  // Reporting a libsodium start failure here makes both verify paths fail before any crypto call
  // runs.
  if (!init_sodium()) return tl::unexpected(std::string("Die Signaturprüfung für Updates ist nicht verfügbar."));
  if (sig.key_id != key.key_id)
    return tl::unexpected(std::string("Das Update ist mit einem fremden Schlüssel signiert."));
  return {};
}

tl::expected<void, std::string> check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing the comment breaks it.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return tl::unexpected(std::string("Der signierte Kommentar des Updates wurde verändert."));
  return {};
}

}  // namespace

tl::expected<std::string, std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes per four characters plus slack; requiring `end` to reach the text's end refuses
  // trailing characters that sodium_base642bin would stop at.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return tl::unexpected(std::string("invalid base64"));
  out.resize(len);
  return out;
}

tl::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return tl::unexpected(kBadKey);
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return tl::unexpected(kBadKey);
  auto raw = decode_base64(lines[1]);
  // 42 bytes: the "Ed" algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return tl::unexpected(kBadKey);
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

tl::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  // The size cap bounds the work before splitting; a real file has four short lines.
  if (file_text.size() > kMaxSignatureFile) return tl::unexpected(kBadSignature);
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return tl::unexpected(kBadSignature);
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return tl::unexpected(kBadSignature);
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "Ed" is minisign's legacy form, which signs the file itself; only "ED", which signs its
  // BLAKE2b-512 prehash, matches what verify checks.
  if (alg == "Ed")
    return tl::unexpected(std::string("Die Signatur des Updates hat ein veraltetes Format und wird nicht angenommen."));
  if (alg != "ED") return tl::unexpected(kBadSignature);
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return tl::unexpected(kBadSignature);
  Signature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Prehash::Prehash() {
  init_sodium();
  // Unkeyed BLAKE2b with 64 bytes of output, the prehash that "ED" signatures sign.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(const void* data, size_t n) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), n);
}

Digest Prehash::finish() {
  Digest d{};
  crypto_generichash_final(&state_, d.data(), d.size());
  return d;
}

tl::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, const Digest& package_digest) {
  if (auto k = check_key_id(key, sig); !k) return k;
  if (crypto_sign_verify_detached(sig.signature.data(), package_digest.data(), package_digest.size(), key.key.data()) !=
      0)
    return tl::unexpected(std::string("Die Signatur des Updates passt nicht zum Paket."));
  return check_global(key, sig);
}

tl::expected<void, std::string> verify_comment(const PublicKey& key, const Signature& sig) {
  // Checks only the key and the trusted comment, not any package digest.
  if (auto k = check_key_id(key, sig); !k) return k;
  return check_global(key, sig);
}

}  // namespace quorvel::updater::minisign

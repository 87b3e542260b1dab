/*
 * Builds update fixtures: Ed25519 keys from libsodium, signature files in minisign's layout, ustar
 * archives assembled header by header, and helpers that lay out or inspect install folders.
 * sign_file takes a key from make_signing_key, and its SignOptions choose prehashed or legacy
 * signing and the trusted comment. make_tar fills each 512-byte header by hand, so tests can also
 * describe entries an extractor should reject.
 */
#include "support/update_package.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::testing {
namespace {

std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Zero-padded octal filling width-1 characters, then NUL.
void octal_field(char* at, size_t width, uint64_t v) {
  // Writes digits from the right, low three bits first; width 8 with 0755 gives "0000755" and then
  // NUL. Bits beyond width-1 digits are dropped.
  for (size_t i = width - 1; i-- > 0; v >>= 3) at[i] = static_cast<char>('0' + (v & 7));
  at[width - 1] = '\0';
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL, which strlen trims off below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded bytes never outnumber the text's characters, so this buffer always suffices.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64 in a fixture");
  out.resize(len);
  return out;
}

std::string SigningKey::public_key_config() const {
  char id[17];
  // The key id is printed as hex from its last byte to its first.
  std::snprintf(id, sizeof id, "%02X%02X%02X%02X%02X%02X%02X%02X", key_id[7], key_id[6], key_id[5], key_id[4],
                key_id[3], key_id[2], key_id[1], key_id[0]);
  // The key line holds the algorithm "Ed", then the key id, then the 32-byte public key, all in
  // base64.
  const std::string line = base64("Ed" + bytes_of(key_id.data(), 8) + bytes_of(public_key.data(), 32));
  return base64("untrusted comment: minisign public key " + std::string(id) + "\n" + line + "\n");
}

SigningKey make_signing_key() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string sign_file(const SigningKey& key, std::string_view data, const std::string& version, const SignOptions& o) {
  const std::string comment =
      o.trusted_comment.value_or("version:" + version + " platform:" + o.platform + " arch:" + o.arch);
  std::string message;
  if (o.legacy) {
    message = std::string(data);
  } else {
    // The default prehashed form signs the 64-byte BLAKE2b digest instead of the data.
    uint8_t digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    message = bytes_of(digest, sizeof digest);
  }
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret_key.data());
  // The global signature covers the first signature followed by the trusted comment, which ties
  // the comment to the data's signature.
  const std::string global_message = bytes_of(sig, 64) + comment;
  uint8_t global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), key.secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" +
         base64(std::string(o.legacy ? "Ed" : "ED") + bytes_of(key.key_id.data(), 8) + bytes_of(sig, 64)) + "\n" +
         "trusted comment: " + comment + "\n" + base64(bytes_of(global, 64)) + "\n";
}

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100 || e.link.size() > 100) throw std::runtime_error("tar fixture: name too long");
    char h[512] = {0};
    std::memcpy(h, e.name.data(), e.name.size());
    octal_field(h + 100, 8, e.mode);
    octal_field(h + 108, 8, 0);
    octal_field(h + 116, 8, 0);
    octal_field(h + 124, 12, e.data.size());
    // The owner and group ids are 0 and the modification time is fixed, so the same entries always
    // give the same bytes.
    octal_field(h + 136, 12, 1800000000);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), e.link.size());
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum sums every header byte while its own field counts as eight spaces. It is then
    // written as six octal digits and a NUL, so the field's last byte stays a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    // Pads data to a multiple of 512. For example, 40 000 bytes end 64 bytes into a block, so 448
    // zeros follow; an exact multiple gets no padding.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string program_package(const std::string& version) {
  // The 40 000-byte data file spans several blocks and ends partway through one.
  return make_tar({
      {.name = "share/", .type = '5', .mode = 0755},
      {.name = "quorvel", .data = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
      {.name = "share/notes.txt", .data = std::string(40'000, 'n')},
  });
}

void install_running_version(const std::filesystem::path& root, const std::string& version) {
  namespace fs = std::filesystem;
  const fs::path program = root / "versions" / version / "quorvel";
  fs::create_directories(program.parent_path());
  std::ofstream(program, std::ios::binary) << "#!/bin/sh\necho " << version << "\n";
  // owner_all replaces all permission bits, which leaves the script at 0700.
  fs::permissions(program, fs::perms::owner_all);
  // The link target is relative to root. Creating the link throws if current already exists.
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
}

std::vector<std::string> install_entries(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  // Lists root and versions without recursing, so the files inside each version folder are left
  // out. A missing versions folder throws.
  for (const fs::path& dir : {root, root / "versions"})
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().lexically_relative(root).string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string output_of(const std::filesystem::path& program) {
  std::string out;
  // popen hands the path to the shell as a command line. If the shell cannot start, the result is
  // empty.
  if (FILE* p = ::popen(program.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void write_many_files(const std::filesystem::path& dir, size_t count) {
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < count; ++i) std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << "x";
}

bool removal_begun(const std::filesystem::path& dir, size_t count) {
  constexpr size_t kSample = 100;
  for (size_t i = 0; i < kSample; ++i) {
    std::error_code ec;
    // The samples are spread evenly; count 5000 checks f0, f50, and so on up to f4950. An error
    // from exists also counts as a removed file.
    if (!std::filesystem::exists(dir / ("f" + std::to_string(i * count / kSample)), ec)) return true;
  }
  return false;
}

}  // namespace quorvel::testing

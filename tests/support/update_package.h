// Test fixtures for updates: throwaway minisign keys made with libsodium, signature files in the
// minisign layout, and tar archives written entry by entry (hostile ones included).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "constants.h"

namespace quorvel::testing {

struct SigningKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
  // The configured form: base64 of the two-line public-key file.
  std::string public_key_config() const;
};

SigningKey make_signing_key();

// By default the trusted comment names the release as published ones do: "version:V platform:P arch:A".
struct SignOptions {
  std::string platform = "linux";
  std::string arch = kArch;
  std::optional<std::string> trusted_comment;  // this one instead of the release's
  bool legacy = false;  // signs the message itself ("Ed") instead of its BLAKE2b-512 digest ("ED")
};

// The text of a minisign signature file for `data`, published as `version`.
std::string sign_file(const SigningKey& key, std::string_view data, const std::string& version,
                      const SignOptions& o = {});

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, ...
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

// A ustar archive with the two zero blocks at its end.
std::string make_tar(const std::vector<TarEntry>& entries);

// A program folder holding an executable "quorvel" that prints `version`, and a data file.
std::string program_package(const std::string& version);

// An install folder as an earlier install left it: versions/<version>/quorvel printing `version`,
// and `current` naming it.
void install_running_version(const std::filesystem::path& root, const std::string& version);

// What an install folder and its versions folder hold, as sorted paths relative to the former.
std::vector<std::string> install_entries(const std::filesystem::path& root);

// What the program `program` prints to its standard output.
std::string output_of(const std::filesystem::path& program);

// A folder of `count` small files, so that removing it takes a while.
void write_many_files(const std::filesystem::path& dir, size_t count);

// True once the removal of a folder that write_many_files made has begun: some of its files are
// gone (a sample across them, as a removal takes them in no set order).
bool removal_begun(const std::filesystem::path& dir, size_t count);

}  // namespace quorvel::testing

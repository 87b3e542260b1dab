// The shell's updater: asks the update endpoint for a newer release, downloads its package with
// progress, verifies the package's signature against the built-in key and installs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace quorvel::updater {

// A newer release offered by the endpoint.
struct Release {
  std::string current_version;  // the running version
  std::string version;
  std::string date;                 // release date as the endpoint sent it; empty when absent
  std::string body;                 // release notes; empty when absent
  std::string url;                  // package URL (https)
  std::string signature;            // base64 of the signature file's text
  nlohmann::ordered_json raw_json;  // the endpoint's answer as received
};

// Download progress, in this order: one Started, Progress per received chunk, one Finished.
struct Progress {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<uint64_t> content_length;  // Started only; absent when the server names none
  uint64_t chunk_length = 0;               // Progress only
};

class Updater {
 public:
  virtual ~Updater() = default;
  // A newer release, nullopt when the running version is current; a display text on failure.
  virtual tl::expected<std::optional<Release>, std::string> check() = 0;
  // Downloads, verifies and installs; nothing is installed unless the signature verifies.
  virtual tl::expected<void, std::string> download_and_install(
      const Release& release, const std::function<void(const Progress&)>& on_progress) = 0;
  // Removes what killed or interrupted installs left in the install folder; called once at start.
  virtual void remove_leftovers_at_start() {}
};

}  // namespace quorvel::updater

// The program's updater: checks the update endpoint over the program's HTTPS client, streams the
// package into a private folder under the install root, verifies its minisign signature and only
// then unpacks it beside the running version and switches over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "api/http.h"
#include "constants.h"
#include "updater/config.h"
#include "updater/install.h"
#include "updater/updater.h"

namespace quorvel::updater {

struct UpdaterOptions {
  std::shared_ptr<api::HttpClient> http;  // made with default options when absent
  std::string endpoint = kUpdateEndpoint;
  std::string target = kUpdateTarget;
  std::string arch = kArch;
  std::string current_version = kAppVersion;
  std::string public_key = kUpdaterPublicKey;  // base64 of the public-key file
  InstallPaths paths = default_install_paths();
  // When set, updates are installed only while this program file is one of the installed
  // versions: a copy started from elsewhere would restart into itself, not into the update.
  std::optional<std::filesystem::path> running_program;
  long check_timeout_ms = 30'000;
  long connect_timeout_ms = 30'000;
  long stall_timeout_s = 60;  // a download that receives nothing for this long fails
  uint64_t max_package_bytes = 1ull << 30;
};

// Refused with a text when the key, the endpoint or the running version is unusable.
tl::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterOptions options);

}  // namespace quorvel::updater

// Release versions in the MAJOR.MINOR.PATCH[-pre][+build] form and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // ignored for precedence
};

// Strict parse: no leading zeros in numeric parts, no empty identifiers, no "v" prefix.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 as `a` has lower, equal or higher precedence than `b`.
int compare(const Version& a, const Version& b);

}  // namespace quorvel::updater

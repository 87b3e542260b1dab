// The program's nine settings, their partial form sent by the page, and the page's JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../json.h"

namespace quorvel::settings {

inline constexpr const char* kDefaultApiBaseUrl = "https://api.quorvel.com";
inline constexpr const char* kDefaultDashboardBaseUrl = "https://app.quorvel.com";

struct Settings {
  std::string api_base_url = kDefaultApiBaseUrl;
  std::string dashboard_base_url = kDefaultDashboardBaseUrl;
  std::string default_input_device = "system_default";
  bool capture_system_audio = true;
  bool auto_delete_local_after_upload = true;
  uint32_t local_retention_days = 7;
  bool enable_calendar_prompts = false;
  bool auto_stop_on_silence = true;
  uint32_t auto_stop_silence_minutes = 3;

  static Settings default_() { return {}; }
  // The nine camelCase keys in field order.
  Json to_json() const;
  bool operator==(const Settings&) const = default;
};

struct SettingsUpdate {
  std::optional<std::string> api_base_url;
  std::optional<std::string> dashboard_base_url;
  std::optional<std::string> default_input_device;
  std::optional<bool> capture_system_audio;
  std::optional<bool> auto_delete_local_after_upload;
  std::optional<uint32_t> local_retention_days;
  std::optional<bool> enable_calendar_prompts;
  std::optional<bool> auto_stop_on_silence;
  std::optional<uint32_t> auto_stop_silence_minutes;
};

// Decodes the page's "updates" value: an object with any of the nine keys (null = absent, other
// keys ignored, a key twice refused, exact types), or an array of nine values by position.
// `duplicates` holds "<object pointer>\n<key>" entries of the parsed document, when known.
// The error is the decoder's reason text.
tl::expected<SettingsUpdate, std::string> decode_update(const Json& v,
                                                        const std::set<std::string>* duplicates = nullptr,
                                                        const std::string& pointer = "");

}  // namespace quorvel::settings

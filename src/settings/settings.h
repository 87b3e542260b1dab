// The program's nine settings, their partial form sent by the page, and the one table of fields
// that every rule over them (decoding, the page's object, loading, storing) reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "../json.h"

namespace quorvel::settings {

inline constexpr const char* kDefaultApiBaseUrl = "https://api.quorvel.com";
inline constexpr const char* kDefaultDashboardBaseUrl = "https://app.quorvel.com";

// A default-made value holds every field's default from kFields.
struct Settings {
  std::string api_base_url;
  std::string dashboard_base_url;
  std::string default_input_device;
  bool capture_system_audio;
  bool auto_delete_local_after_upload;
  uint32_t local_retention_days;
  bool enable_calendar_prompts;
  bool auto_stop_on_silence;
  uint32_t auto_stop_silence_minutes;

  Settings();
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

// One setting. Its value type is its kind: text (std::string), flag (bool) or count (uint32_t),
// and the kind picks how it is decoded and how it is stored.
template <class T>
struct Field {
  const char* page_key;    // in the page's object and its updates
  const char* stored_key;  // in the table `settings`
  T Settings::*value;
  std::optional<T> SettingsUpdate::*update;
  std::conditional_t<std::is_same_v<T, std::string>, const char*, T> fallback;  // the default
};

// Every setting, in the order of the page's object, of the updates' array form and of the writes.
inline constexpr std::tuple kFields{
    Field<std::string>{"apiBaseUrl", "api_base_url", &Settings::api_base_url, &SettingsUpdate::api_base_url,
                       kDefaultApiBaseUrl},
    Field<std::string>{"dashboardBaseUrl", "dashboard_base_url", &Settings::dashboard_base_url,
                       &SettingsUpdate::dashboard_base_url, kDefaultDashboardBaseUrl},
    Field<std::string>{"defaultInputDevice", "default_input_device", &Settings::default_input_device,
                       &SettingsUpdate::default_input_device, "system_default"},
    Field<bool>{"captureSystemAudio", "capture_system_audio", &Settings::capture_system_audio,
                &SettingsUpdate::capture_system_audio, true},
    Field<bool>{"autoDeleteLocalAfterUpload", "auto_delete_local_after_upload",
                &Settings::auto_delete_local_after_upload, &SettingsUpdate::auto_delete_local_after_upload, true},
    Field<uint32_t>{"localRetentionDays", "local_retention_days", &Settings::local_retention_days,
                    &SettingsUpdate::local_retention_days, 7},
    Field<bool>{"enableCalendarPrompts", "enable_calendar_prompts", &Settings::enable_calendar_prompts,
                &SettingsUpdate::enable_calendar_prompts, false},
    Field<bool>{"autoStopOnSilence", "auto_stop_on_silence", &Settings::auto_stop_on_silence,
                &SettingsUpdate::auto_stop_on_silence, true},
    Field<uint32_t>{"autoStopSilenceMinutes", "auto_stop_silence_minutes", &Settings::auto_stop_silence_minutes,
                    &SettingsUpdate::auto_stop_silence_minutes, 3},
};
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls `fn(field)` for every field of kFields, in order.
template <class Fn>
void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, kFields);
}

// Decodes the page's "updates" value: an object with any of the nine keys (null = absent, other
// keys ignored, a key twice refused, exact types), or an array of nine values by position.
// `duplicates` holds "<object pointer>\n<key>" entries of the parsed document, when known.
// The error is the decoder's reason text.
tl::expected<SettingsUpdate, std::string> decode_update(const Json& v,
                                                        const std::set<std::string>* duplicates = nullptr,
                                                        const std::string& pointer = "");

}  // namespace quorvel::settings

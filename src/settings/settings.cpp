#include "settings.h"

#include <fmt/format.h>

namespace quorvel::settings {
namespace {

constexpr const char* kKeys[9] = {"apiBaseUrl",
                                  "dashboardBaseUrl",
                                  "defaultInputDevice",
                                  "captureSystemAudio",
                                  "autoDeleteLocalAfterUpload",
                                  "localRetentionDays",
                                  "enableCalendarPrompts",
                                  "autoStopOnSilence",
                                  "autoStopSilenceMinutes"};

// How a refused value is named, after the usual "invalid type: <what>, expected <type>" wording.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::dump(v));
    case Json::value_t::string: return fmt::format("string {}", json::dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

using Err = tl::unexpected<std::string>;

tl::expected<std::optional<std::string>, std::string> read_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", unexpected(v)));
  return std::optional<std::string>(v.get<std::string>());
}

tl::expected<std::optional<bool>, std::string> read_bool(const Json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", unexpected(v)));
  return std::optional<bool>(v.get<bool>());
}

tl::expected<std::optional<uint32_t>, std::string> read_count(const Json& v) {
  if (v.is_null()) return std::optional<uint32_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= 0xFFFFFFFFu) return std::optional<uint32_t>(uint32_t(u));
    return Err(fmt::format("invalid value: integer `{}`, expected u32", u));
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0 && i <= 0xFFFFFFFFll) return std::optional<uint32_t>(uint32_t(i));
    return Err(fmt::format("invalid value: integer `{}`, expected u32", i));
  }
  return Err(fmt::format("invalid type: {}, expected u32", unexpected(v)));
}

tl::expected<void, std::string> read_field(SettingsUpdate& u, int i, const Json& v) {
  auto put = [](auto& dst, auto r) -> tl::expected<void, std::string> {
    if (!r) return Err(r.error());
    dst = *r;
    return {};
  };
  switch (i) {
    case 0: return put(u.api_base_url, read_text(v));
    case 1: return put(u.dashboard_base_url, read_text(v));
    case 2: return put(u.default_input_device, read_text(v));
    case 3: return put(u.capture_system_audio, read_bool(v));
    case 4: return put(u.auto_delete_local_after_upload, read_bool(v));
    case 5: return put(u.local_retention_days, read_count(v));
    case 6: return put(u.enable_calendar_prompts, read_bool(v));
    case 7: return put(u.auto_stop_on_silence, read_bool(v));
    default: return put(u.auto_stop_silence_minutes, read_count(v));
  }
}

}  // namespace

Json Settings::to_json() const {
  Json j = Json::object();
  j[kKeys[0]] = api_base_url;
  j[kKeys[1]] = dashboard_base_url;
  j[kKeys[2]] = default_input_device;
  j[kKeys[3]] = capture_system_audio;
  j[kKeys[4]] = auto_delete_local_after_upload;
  j[kKeys[5]] = local_retention_days;
  j[kKeys[6]] = enable_calendar_prompts;
  j[kKeys[7]] = auto_stop_on_silence;
  j[kKeys[8]] = auto_stop_silence_minutes;
  return j;
}

tl::expected<SettingsUpdate, std::string> decode_update(const Json& v, const std::set<std::string>* duplicates,
                                                        const std::string& pointer) {
  SettingsUpdate u;
  if (v.is_array()) {
    if (v.size() != 9)
      return Err(fmt::format("invalid length {}, expected struct SettingsUpdate with 9 elements", v.size()));
    for (int i = 0; i < 9; ++i)
      if (auto r = read_field(u, i, v[size_t(i)]); !r) return Err(r.error());
    return u;
  }
  if (!v.is_object()) return Err(fmt::format("invalid type: {}, expected struct SettingsUpdate", unexpected(v)));
  for (int i = 0; i < 9; ++i) {
    if (duplicates && duplicates->count(pointer + "\n" + kKeys[i]))
      return Err(fmt::format("duplicate field `{}`", kKeys[i]));
  }
  // Fields are decoded in the order the keys appear, as a streaming reader would.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (int i = 0; i < 9; ++i)
      if (it.key() == kKeys[i]) {
        if (auto r = read_field(u, i, it.value()); !r) return Err(r.error());
      }
  }
  return u;
}

}  // namespace quorvel::settings

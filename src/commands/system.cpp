/*
 * Answers the system commands without touching state: the build's version and platform for
 * diagnostics, and a permission report. In that report the microphone counts as granted when the
 * audio host lists any input device. The three permission commands share one handler, so each of
 * them returns the same report.
 */
#include "system.h"

#include "../constants.h"
#include "recording.h"

namespace quorvel::commands::system {

const char* wire(PermissionState s) {
  switch (s) {
    case PermissionState::Unknown: return "unknown";
    case PermissionState::Granted: return "granted";
    case PermissionState::Denied: return "denied";
    case PermissionState::NotApplicable: return "notapplicable";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

PermissionState microphone_permission(shell::AppHandle& app) {
  // The same enumeration the page sees through list_input_devices.
  auto devices = recording::list_input_devices(app);
  if (devices && devices->is_array() && !devices->empty()) return PermissionState::Granted;
  // An enumeration error and an empty list both land here, so this never reports denied.
  return PermissionState::Unknown;
}

Json diagnostics() {
  Json j = Json::object();
  j["appVersion"] = kAppVersion;
  j["os"] = kOsName;
  j["arch"] = kArch;
  j["recentErrors"] = Json::array();
  return j;
}

Json audio_permissions(shell::AppHandle& app) {
  Json j = Json::object();
  j["microphone"] = wire(microphone_permission(app));
  j["screenCapture"] = wire(PermissionState::NotApplicable);
  return j;
}

void register_commands(Registry& r) {
  r.add_inline("app_version",
               [](shell::AppHandle&, Args&, const shell::Reply& reply) { reply(true, Json(kAppVersion)); });
  r.add_inline("diagnostics_collect",
               [](shell::AppHandle&, Args&, const shell::Reply& reply) { reply(true, diagnostics()); });
  auto perms = [](shell::AppHandle& app, Args&, const shell::Reply& reply) { reply(true, audio_permissions(app)); };
  r.add_inline("check_audio_permissions", perms);
  r.add_inline("request_audio_permissions", perms);
  r.add_inline("request_screen_recording", perms);
}

}  // namespace quorvel::commands::system

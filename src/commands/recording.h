// The recording commands: start and stop, the silence monitor and keep-recording, metadata and
// consent, the current recording, the input device list, and the toggle of tray and shortcut.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../audio/host.h"
#include "../error.h"
#include "../json.h"
#include "../shell/shell.h"
#include "../state.h"
#include "../time.h"
#include "command.h"

namespace quorvel::commands::recording {

inline constexpr const char* kTarget = "quorvel_desktop_lib::commands::recording";

struct StartOptions {
  std::optional<std::string> title;
  std::optional<std::string> input_device_id;
  bool capture_system_audio = false;
  std::optional<std::string> mandant;
  std::optional<std::vector<std::string>> attendees;
  std::optional<uint32_t> expected_speakers;
};

// Managed by what shows a recording's title (the tray's recent list): told after the page's
// metadata of a recording, its title among them, was stored.
struct MetadataStored {
  std::function<void()> told;
};

Result<std::string> start_recording(shell::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions opts);
Result<std::string> stop_recording(shell::AppHandle& app, const std::shared_ptr<AppState>& state);
Result<std::string> start_with_settings(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                        std::optional<std::string> title, std::optional<std::string> device);
// Stops the running recording, or starts one from the settings.
Result<std::string> toggle(shell::AppHandle& app);

// The stored metadata text, or absent when nothing is left to store.
std::optional<std::string> build_metadata(const std::optional<std::string>& mandant,
                                          const std::optional<std::vector<std::string>>& attendees,
                                          const std::optional<std::string>& notes, const std::optional<Json>& consent,
                                          std::optional<uint32_t> expected_speakers);

Result<Json> list_input_devices(audio::AudioHost& host);
// The same through the app's audio host; AudioDeviceUnavailable when there is none.
Result<Json> list_input_devices(shell::AppHandle& app);

// One recording's silence watch. `check` is the decision of one tick. Silence is counted in the
// microphone audio that arrived (the recorder's `heard_ms`), not in the time that passed: a
// microphone that delivers nothing is not a quiet room.
struct SilenceMonitor {
  std::string id;
  std::shared_ptr<std::atomic<uint64_t>> heard_ms;
  std::shared_ptr<std::atomic<uint64_t>> last_sound_ms;
  uint64_t warn_after_ms = 180000;
  uint64_t grace_ms = 20000;
  bool warned = false;

  enum class Action { None, Cleared, Warn, Stop };
  Action check(uint64_t elapsed_ms);
};

// The monitor's loop; `sleep` is replaceable for tests.
void silence_monitor(shell::AppHandle& app, SilenceMonitor m,
                     std::function<void(std::chrono::milliseconds)> sleep = {});

void register_commands(Registry& r);

}  // namespace quorvel::commands::recording

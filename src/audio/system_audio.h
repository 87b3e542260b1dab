// The optional second source of a recording: a loopback capture of what the default output
// device plays (on PulseAudio the monitor of the default sink), mixed to mono and resampled to
// 16 kHz on its own thread "wasapi-loopback", then offered to the writer's right channel. The
// capture follows the default output while the recording runs: when it changes or its device
// goes, the thread opens the new default's loopback; with no output it waits for one.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "../error.h"
#include "channels.h"
#include "host.h"

namespace quorvel::audio::system_audio {

inline constexpr const char* kTarget = "quorvel_desktop_lib::audio::windows";

class SystemAudioSource {
 public:
  explicit SystemAudioSource(std::shared_ptr<AudioHost> host) : host_(std::move(host)) {}
  SystemAudioSource(SystemAudioSource&&) = default;
  SystemAudioSource& operator=(SystemAudioSource&&) = delete;
  // Without stop: the thread is let go and ends on its closed stop channel.
  ~SystemAudioSource();

  // Blocks until the thread has reported whether the loopback runs.
  VoidResult start(std::unique_ptr<recorder::SysSender> chunks);
  // Asks the thread to end and waits for it; nothing when not started.
  void stop();
  bool started() const { return thread_.has_value(); }

 private:
  std::shared_ptr<AudioHost> host_;
  std::optional<recorder::StopSender> stop_;
  std::optional<std::thread> thread_;
  std::shared_ptr<std::string> crash_;  // set by a thread that ended by an exception
};

void loopback_thread(std::shared_ptr<AudioHost> host, std::promise<VoidResult> report,
                     std::shared_ptr<recorder::StopChannel> stop, std::unique_ptr<recorder::SysSender> chunks,
                     std::shared_ptr<std::string> crash);

void loopback_error_callback(StreamFault fault, const std::string& error);

}  // namespace quorvel::audio::system_audio

// The recording slot of the shared state: at most one running recording, behind a mutex that the
// start and stop routines hold across their blocking steps.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recorder.h"

namespace quorvel::audio {

struct Snapshot {
  std::string id;
  std::string path;
  uint64_t elapsed_seconds = 0;
  uint64_t size_bytes = 0;
};

struct ActiveRecording {
  std::unique_ptr<recorder::Recorder> recorder;
  Snapshot snapshot() const;
};

struct RecordingSlot {
  std::mutex mu;
  std::optional<ActiveRecording> active;
};

}  // namespace quorvel::audio

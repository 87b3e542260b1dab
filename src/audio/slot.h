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
  Snapshot snapshot() const {
    const auto& r = *recorder;
    Snapshot s;
    s.id = r.id();
    s.path = r.path().string();
    s.elapsed_seconds = recorder::millis_between(r.started(), r.clock().now_steady()) / 1000;
    s.size_bytes = r.samples_written()->load() * 2;
    return s;
  }
};

struct RecordingSlot {
  std::mutex mu;
  std::optional<ActiveRecording> active;
};

}  // namespace quorvel::audio

// Silence played to an output of the test session's PulseAudio daemon until dropped, as a call's
// sound keeps the output it plays on busy and at low latency.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::test {

class SilencePlayer {
 public:
  SilencePlayer(const std::string& sink, unsigned latency_ms);
  ~SilencePlayer();
  SilencePlayer(const SilencePlayer&) = delete;
  SilencePlayer& operator=(const SilencePlayer&) = delete;
  // True once the daemon plays it on its sink.
  bool playing() const;

 private:
  std::string sink_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test

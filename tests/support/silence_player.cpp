/*
 * Spawns pacat to play raw 48 kHz stereo 16-bit samples read from /dev/zero, which is silence, to
 * the named sink, and ends and reaps it on destruction. A failed spawn leaves pid_ at -1, so
 * playing() returns false and the destructor does nothing.
 */
#include "support/silence_player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/eventually.h"

namespace quorvel::test {

SilencePlayer::SilencePlayer(const std::string& sink, unsigned latency_ms) : sink_(sink) {
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/zero", O_RDONLY, 0);
  const std::string dev = "--device=" + sink, latency = "--latency-msec=" + std::to_string(latency_ms);
  const char* args[] = {"pacat",          "--playback",   latency.c_str(), dev.c_str(), "--raw",
                        "--format=s16le", "--rate=48000", "--channels=2",  nullptr};
  if (posix_spawnp(&pid_, "pacat", &io, nullptr, const_cast<char**>(args), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&io);
}

SilencePlayer::~SilencePlayer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool SilencePlayer::playing() const {
  if (pid_ <= 0) return false;
  // A sink input on the sink of that name.
  const std::string cmd = "pactl list short sink-inputs | awk -v s=\"$(pactl list short sinks | awk '$2==\"" + sink_ +
                          "\"{print $1}')\" '$2==s{f=1} END{exit !f}'";
  // The inner pactl and awk map the sink name in column 2 to its index in column 1. The outer awk
  // exits 0 only if some sink input lists that index.
  return eventually([&] { return std::system(cmd.c_str()) == 0; });
}

}  // namespace quorvel::test

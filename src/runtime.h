// Where spawned work runs: one detached thread per task, so a body that blocks on a lock held
// across a 30 s request never starves the others.
#pragma once

#include <functional>
#include <string>

namespace quorvel {

class Runtime {
 public:
  // Runs fn on a new thread; an escaping exception is logged and swallowed.
  static void spawn(std::function<void()> fn, const char* thread_name = nullptr);
};

// Names the calling thread (at most 15 characters are kept).
void set_thread_name(const char* name);

}  // namespace quorvel

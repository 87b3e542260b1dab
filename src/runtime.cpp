/*
 * Starts each task on its own detached thread, optionally named, and logs an escaping exception as
 * task.panicked instead of letting it end the process.
 */
#include "runtime.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "logging.h"

namespace quorvel {

void set_thread_name(const char* name) {
  char buf[16] = {};
  // Copies at most 15 characters and leaves buf[15] zero, fitting the 16-byte limit of a thread
  // name.
  for (int i = 0; i < 15 && name[i]; ++i) buf[i] = name[i];
  pthread_setname_np(pthread_self(), buf);
}

void Runtime::spawn(std::function<void()> fn, const char* thread_name) {
  // thread_name is read on the new thread, so the text it points to must still be valid when that
  // thread starts.
  std::thread([fn = std::move(fn), thread_name] {
    if (thread_name) set_thread_name(thread_name);
    try {
      fn();
    } catch (const std::exception& e) {
      logging::error(logging::kTargetLib, "task.panicked", {{"error", e.what()}});
    } catch (...) {
      logging::error(logging::kTargetLib, "task.panicked", {{"error", "unknown exception"}});
    }
  }).detach();
}

}  // namespace quorvel

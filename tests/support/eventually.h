// Waiting in tests for a step that another thread or process takes.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::test {

// Asks `done` again and again until it holds; false once a generous deadline has passed, so only a
// hang fails it. The pause between two looks sets the pace of asking, it is no wait for the step.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvel::test

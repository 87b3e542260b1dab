// Waiting in tests for a step that another thread or process takes.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::test {

// Asks `done` again and again until it holds; false once a generous deadline has passed, so only a
// hang fails it. `pace`, the pause between two looks, sets how often to ask (longer where a look
// is a round trip to another process); it is no wait for the step.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

}  // namespace quorvel::test

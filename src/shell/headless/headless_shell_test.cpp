#include "headless_shell.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace quorvel::shell {
namespace {

TEST(PostAndWait, AnExceptionReachesTheWaitingCallerAndTheLoopRunsOn) {
  HeadlessShell shell(std::filesystem::path("/nonexistent"));
  std::promise<void> ready;
  shell.on_ready = [&] { ready.set_value(); };
  std::thread loop([&] { EXPECT_EQ(shell.run_loop(), 7); });
  ready.get_future().wait();

  EXPECT_FALSE(shell.on_main_thread());
  try {
    shell.post_and_wait([] { throw std::runtime_error("boom"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // A nested call on the main thread runs inline, and its exception travels out the same way.
  bool inner_on_main = false;
  EXPECT_THROW(shell.post_and_wait([&] {
    shell.post_and_wait([&] {
      inner_on_main = shell.on_main_thread();
      throw 42;
    });
  }),
               int);
  EXPECT_TRUE(inner_on_main);

  int value = 0;
  shell.post_and_wait([&] { value = 1; });
  EXPECT_EQ(value, 1);
  shell.exit(7);
  loop.join();
}

}  // namespace
}  // namespace quorvel::shell

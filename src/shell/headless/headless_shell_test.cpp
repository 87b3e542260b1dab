/*
 * Checks how the headless shell contains thrown values. An exception in a post_and_wait task
 * reaches the waiting caller. Exceptions in posted tasks and host listeners are logged, and the
 * loop or emission continues. A set-up exception ends the process, and a failing page file comes
 * back as an error. Each loop test starts run_loop on its own thread, waits for on_ready, and
 * finishes with exit and join; logged failures are read back through LogTail by entry name.
 */
#include "headless_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../context/context.h"
#include "support/local_data.h"

namespace quorvel::shell {
namespace {

TEST(PostAndWait, AnExceptionReachesTheWaitingCallerAndTheLoopRunsOn) {
  HeadlessShell shell(std::filesystem::path("/nonexistent"));
  std::promise<void> ready;
  shell.on_ready = [&] { ready.set_value(); };
  // The loop thread becomes the main thread, so the test thread is not, as the check below
  // confirms. The code passed to exit(7) later is what run_loop must return.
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
  // The outer task runs on the loop, so its inner post_and_wait is already on the main thread and
  // runs inline rather than waiting on the queue the outer task is blocking. The int exception
  // keeps its type on the way out.
  EXPECT_THROW(shell.post_and_wait([&] {
    shell.post_and_wait([&] {
      inner_on_main = shell.on_main_thread();
      throw 42;
    });
  }),
               int);
  EXPECT_TRUE(inner_on_main);

  // A normal call after both throws shows the loop is still serving tasks.
  int value = 0;
  shell.post_and_wait([&] { value = 1; });
  EXPECT_EQ(value, 1);
  shell.exit(7);
  loop.join();
}

TEST(Loop, APostedTaskThatThrowsIsLoggedAndTheLoopRunsOn) {
  db::testing::LogTail log;
  HeadlessShell shell(std::filesystem::path("/nonexistent"));
  std::promise<void> ready;
  shell.on_ready = [&] { ready.set_value(); };
  std::thread loop([&] { EXPECT_EQ(shell.run_loop(), 3); });
  ready.get_future().wait();

  // A std::exception is logged with its what() text, and any other thrown value as "unknown
  // exception".
  shell.post([] { throw std::runtime_error("boom"); });
  shell.post([] { throw 42; });
  bool ran = false;
  // Tasks run in order, so this one runs after both throwing tasks, and both have been logged by
  // the time it returns.
  shell.post_and_wait([&] { ran = true; });
  EXPECT_TRUE(ran);
  std::vector<std::string> errors;
  for (const Json& f : log.named("shell.task.failed")) {
    EXPECT_EQ(f["level"], "WARN");
    errors.push_back(f["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"boom", "unknown exception"}));
  shell.exit(3);
  loop.join();
}

TEST(Emit, AThrowingListenerIsLoggedAndTheOtherListenersAndThePageStillGetTheEvent) {
  db::testing::LogTail log;
  const context::AppContext ctx = *context::generated_context(context::embedded_asset_table());
  HeadlessShell shell(std::filesystem::path("/nonexistent"));
  ASSERT_TRUE(shell.build(ctx));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> page;
  shell.on_deliver = [&](uint64_t handler, const Json& msg) {
    std::lock_guard lk(mu);
    // Only deliveries to handler 7, the page subscription made below, are kept; the notify wakes
    // the bounded wait further down.
    if (handler == 7) page.push_back(msg["payload"]);
    cv.notify_all();
  };
  std::promise<void> ready;
  shell.on_ready = [&] { ready.set_value(); };
  std::thread loop([&] { shell.run_loop(); });
  ready.get_future().wait();
  std::promise<bool> subscribed;
  // Subscribes the page through the built-ins, as the page's own listen call would, and waits for
  // the reply so the subscription exists before the emit.
  shell.invoke("plugin:event|listen", {{"event", "recording:failed"}, {"handler", 7}}, {},
               [&](bool ok, Json) { subscribed.set_value(ok); });
  ASSERT_TRUE(subscribed.get_future().get());

  std::vector<Json> heard;  // the emitting thread runs the host listeners
  // Host listeners run in order on the emitting thread. The two throwing ones sit between the
  // recording ones to show that later listeners still run.
  shell.listen("recording:failed", [&](const Json& p) { heard.push_back(p); });
  shell.listen("recording:failed", [](const Json&) { throw std::runtime_error("boom"); });
  shell.listen("recording:failed", [](const Json&) { throw 42; });
  shell.listen("recording:failed", [&](const Json& p) { heard.push_back(p); });
  EXPECT_NO_THROW(shell.emit("recording:failed", Json("rec-1")));

  EXPECT_EQ(heard, (std::vector<Json>{"rec-1", "rec-1"}));
  {
    std::unique_lock lk(mu);
    // The page delivery is queued on the loop, so the test waits for it with a generous bound.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !page.empty(); }));
    EXPECT_EQ(page, std::vector<Json>{"rec-1"});
  }
  std::vector<std::string> errors;
  for (const Json& f : log.named("shell.listener.failed")) {
    EXPECT_EQ(f["event"], "recording:failed");
    errors.push_back(f["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"boom", "unknown exception"}));
  shell.exit(0);
  loop.join();
}

// Nothing a set-up throws unwinds into the loop: a thrown value of any type ends the program with
// the set-up's fatal message.
TEST(SetupDeathTest, AnythingTheSetUpThrowsEndsTheProgramWithTheFatalMessage) {
  const context::AppContext ctx = *context::generated_context(context::embedded_asset_table());
  // Each death case builds a fresh shell in the child process. If build fails, the child exits
  // with code 3 and prints no message, so the expected text does not match.
  const auto run_with = [&](std::function<void()> thrower) {
    HeadlessShell shell(std::filesystem::path("/nonexistent"));
    if (!shell.build(ctx)) std::_Exit(3);
    shell.install(Handlers{.setup = [thrower](AppHandle&) -> SetupResult {
      thrower();
      return {};
    }});
    shell.run_loop();
  };
  EXPECT_DEATH(run_with([] { throw std::runtime_error("boom"); }),
               "Failed to setup app: error encountered during setup hook: boom");
  EXPECT_DEATH(run_with([] { throw 42; }),
               "Failed to setup app: error encountered during setup hook: unknown exception");
}

// A page file that cannot be produced is answered with an error and logged; the request callback
// never sees an exception.
TEST(PageFiles, AFailureToServeIsAnsweredAndLogged) {
  db::testing::LogTail log;
  const context::AppContext ctx = *context::generated_context(context::embedded_asset_table());
  // With host "localhost", "/" yields the HTML page with a content security policy. For another
  // host, the same kind of path finds no asset.
  auto page = serve_page_file(ctx, "localhost", "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_TRUE(page->csp.has_value());
  auto foreign = serve_page_file(ctx, "example.com", "/index.html");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "asset not found: /index.html");

  struct Case {
    std::function<std::string()> nonce;
    std::string error;
  };
  // Each nonce source throws, and the second field is the text the log entry and the returned
  // error must carry.
  const std::vector<Case> cases{
      {[]() -> std::string { throw std::runtime_error("no random numbers"); }, "no random numbers"},
      {[]() -> std::string { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    tl::expected<context::ServedAsset, std::string> served;
    // The fourth argument replaces the nonce source, so the throw happens while the page is being
    // produced.
    EXPECT_NO_THROW(served = serve_page_file(ctx, "localhost", "/index.html", c.nonce));
    ASSERT_FALSE(served) << c.error;
    EXPECT_EQ(served.error(), "asset failed: " + c.error);
  }
  std::vector<std::string> errors;
  for (const Json& f : log.named("shell.asset.failed")) {
    EXPECT_EQ(f["level"], "WARN");
    EXPECT_EQ(f["path"], "/index.html");
    errors.push_back(f["error"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"no random numbers", "unknown exception"}));
}

}  // namespace
}  // namespace quorvel::shell

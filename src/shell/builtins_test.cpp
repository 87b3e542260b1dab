// The built-in commands as the page calls them, through the headless shell.
#include "shell/builtins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "context/context.h"
#include "shell/headless/headless_shell.h"

namespace quorvel::shell {
namespace {
using namespace std::chrono_literals;

// One reply as the test sees it: the success flag and the value, comparable as a whole.
struct Answer {
  bool ok;
  Json value;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Answer& a) { return o << (a.ok ? "ok " : "err ") << a.value.dump(); }

// Reports one Started of 1200000 bytes, three Progress chunks of 400000, then Finished or the set
// error. A failing install therefore delivers 4 messages and a successful one delivers 5.
class FakeUpdater final : public updater::Updater {
 public:
  tl::expected<std::optional<updater::Release>, std::string> check() override {
    ++checks;
    return next_check;
  }
  tl::expected<void, std::string> download_and_install(
      const updater::Release& r, const std::function<void(const updater::Progress&)>& on_progress) override {
    installed_url = r.url;
    using K = updater::Progress::Kind;
    on_progress({K::Started, 1200000, 0});
    for (int i = 0; i < 3; ++i) on_progress({K::Progress, std::nullopt, 400000});
    if (!install_error.empty()) return tl::unexpected(install_error);
    on_progress({K::Finished, std::nullopt, 0});
    return {};
  }
  // By default a check finds no release.
  tl::expected<std::optional<updater::Release>, std::string> next_check = std::optional<updater::Release>{};
  std::string install_error;
  std::string installed_url;
  int checks = 0;
};

// The body stays empty, so the offered release must show body as null.
updater::Release release() {
  updater::Release r;
  r.current_version = "0.1.123";
  r.version = "0.2.0";
  r.date = "2026-12-01T10:00:00Z";
  r.url = "https://update.example/quorvel-0.2.0.tar";
  r.signature = "c2ln";
  r.raw_json = Json{{"version", "0.2.0"}};
  return r;
}

class BuiltinsTest : public ::testing::Test {
 protected:
  // The loop runs on its own thread for the whole test. Its exit code lands in exit_code_, which
  // the restart test reads.
  void SetUp() override {
    ctx_ = *context::generated_context(context::embedded_asset_table());
    ASSERT_TRUE(shell_.build(ctx_));
    // Records every value the shell hands to a page callback, under mu_, and wakes `delivered`.
    shell_.on_deliver = [this](uint64_t id, const Json& v) {
      std::lock_guard lk(mu_);
      delivered_.emplace_back(id, v);
      cv_.notify_all();
    };
    loop_ = std::thread([this] { exit_code_.set_value(shell_.run_loop()); });
  }
  void TearDown() override {
    // Ends the loop so join can return.
    shell_.exit(0);
    loop_.join();
  }

  Answer call(const std::string& cmd, Json args = Json::object()) {
    // The promise is held by a shared_ptr so the reply callback can be copied and run on another
    // thread and still set it exactly once.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    shell_.invoke(cmd, std::move(args), {}, [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
    // A reply that never comes fails after 30 seconds instead of hanging the test; the get below
    // then still blocks on it.
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << cmd;
    return f.get();
  }
  // Waits until `n` values have reached page callbacks.
  std::vector<std::pair<uint64_t, Json>> delivered(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 30s, [&] { return delivered_.size() >= n; })) << delivered_.size();
    // Returns every recorded value, which can be more than n.
    return delivered_;
  }

  context::AppContext ctx_;
  HeadlessShell shell_{"/nonexistent"};
  std::thread loop_;
  std::promise<int> exit_code_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, Json>> delivered_;
};

Answer ok(Json v) { return {true, std::move(v)}; }
Answer err(const std::string& t) { return {false, Json(t)}; }

TEST_F(BuiltinsTest, QueriesRefusalsAndArgumentErrors) {
  EXPECT_EQ(call("plugin:app|version"), ok("0.1.123"));
  EXPECT_EQ(call("plugin:app|name"), ok("Quorvel"));
  EXPECT_EQ(call("plugin:app|identifier"), ok("com.quorvel.desktop"));
  // Granted but not provided gives "not supported"; never granted gives "not allowed", even for a
  // provided name.
  EXPECT_EQ(call("plugin:window|title"), err("Command plugin:window|title is not supported by Quorvel"));
  EXPECT_EQ(call("plugin:window|set_title", {{"value", "x"}}),
            err("Command plugin:window|set_title not allowed: it is not granted to any window"));
  EXPECT_EQ(call("plugin:store|get", {{"key", "x"}}),
            err("Command plugin:store|get not allowed: it is not granted to any window"));

  // The reader's type error names the key, the command and the expected type.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "auth:expired"}, {"handler", "one"}}),
            err("invalid args `handler` for command `listen`: invalid type: string \"one\", expected u64"));
  EXPECT_EQ(call("plugin:event|listen", {{"handler", 1}}), err("command listen missing required key event"));
  // Refused both for the space in the name and, on the next line, for a target that is not an
  // object.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "a b"}, {"handler", 1}}).ok, false);
  EXPECT_EQ(call("plugin:event|listen", {{"event", "x"}, {"target", "Any"}, {"handler", 1}}).ok, false);
  EXPECT_EQ(call("plugin:dialog|message", {{"message", 5}, {"buttons", "YesNo"}}),
            err("invalid args `message` for command `message`: invalid type: integer `5`, expected a string"));
  // Any box other than YesNo is refused.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"buttons", "OkCancel"}}).ok, false);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", 1}}).ok, false);
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", 3}}),
            err("invalid args `onEvent` for command `download_and_install`: expected a channel {\"__channel\": id}"));
  // None of the refused calls showed a dialog or opened a URL.
  EXPECT_EQ(shell_.dialogs(), Json::array());
  EXPECT_EQ(shell_.opened_urls(), Json::array());
}

TEST_F(BuiltinsTest, EventsReachSubscribedCallbacksUntilUnlisten) {
  Answer first =
      call("plugin:event|listen", {{"event", "auth:expired"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  // A subscription id is an unsigned number, and it comes back later as the message's id.
  ASSERT_TRUE(first.ok && first.value.is_number_unsigned()) << first;
  Answer second = call("plugin:event|listen", {{"event", "tray:open_settings"}, {"handler", 8}});
  ASSERT_TRUE(second.ok);

  shell_.emit("auth:expired", Json(nullptr));
  auto got = delivered(1);
  EXPECT_EQ(got[0].first, 7u);
  // The message carries the event name, the subscription id and the payload, delivered to handler
  // 7.
  EXPECT_EQ(got[0].second, Json({{"event", "auth:expired"}, {"id", first.value}, {"payload", nullptr}}));

  // Unlisten needs both the event name and the id the listen answered.
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "auth:expired"}, {"eventId", first.value}}), ok(nullptr));
  shell_.emit("auth:expired", Json(nullptr));
  shell_.emit("tray:open_settings", Json("x"));
  got = delivered(2);  // deliveries keep their order: the unlistened one would have come first
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 8u);
  EXPECT_EQ(got[1].second["payload"], "x");
}

TEST_F(BuiltinsTest, DialogAnswersYesOrNo) {
  // The headless shell answers the next box with the value set here, so false gives "No".
  shell_.set_dialog_answer(false);
  EXPECT_EQ(call("plugin:dialog|message",
                 {{"message", "Aufnahme löschen?"}, {"title", "Löschen"}, {"kind", "warning"}, {"buttons", "YesNo"}}),
            ok("No"));
  shell_.set_dialog_answer(true);
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Weiter?"}, {"buttons", "YesNo"}}), ok("Yes"));
  Json d = shell_.dialogs();
  ASSERT_EQ(d.size(), 2u);
  // Only title, message and kind are recorded; the buttons are not.
  EXPECT_EQ(d[0], Json({{"title", "Löschen"}, {"message", "Aufnahme löschen?"}, {"kind", "warning"}}));
  // With no title given, the product name from the context is used.
  EXPECT_EQ(d[1]["title"], "Quorvel");
}

TEST_F(BuiltinsTest, OpenerStaysInsideItsScope) {
  // The opener scope of the generated context allows this mailto address but not the file URL that
  // follows.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:kanzlei@example.de"}}), ok(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            err("Not allowed to open url file:///etc/passwd"));
  // Only the allowed URL reached the application.
  EXPECT_EQ(shell_.opened_urls(), Json::array({"mailto:kanzlei@example.de"}));
}

TEST_F(BuiltinsTest, UpdaterIsRefusedWhenTheBuildHasNone) {
  // No updater state is managed in this test, so the check is refused.
  EXPECT_EQ(call("plugin:updater|check"), err("updates are not available: this build of Quorvel has no updater"));
}

TEST_F(BuiltinsTest, UpdateCheckAndInstallWithProgressChannel) {
  auto up = std::make_shared<FakeUpdater>();
  // Managing the fake as updater::Updater is what `app.state` finds in update_check and
  // update_install.
  shell_.manage<updater::Updater>(up);

  // The default check finds nothing and answers null.
  EXPECT_EQ(call("plugin:updater|check"), ok(nullptr));
  up->next_check = tl::unexpected(std::string("update check: server answered 500"));
  // The updater's error text is passed through unchanged.
  EXPECT_EQ(call("plugin:updater|check"), err("update check: server answered 500"));
  up->next_check = std::optional<updater::Release>(release());
  Answer found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found;
  // The rid is read from the answer, since it comes from the shell's counter.
  const Json rid = found.value["rid"];
  EXPECT_EQ(found.value, Json({{"rid", rid},
                               {"currentVersion", "0.1.123"},
                               {"version", "0.2.0"},
                               {"date", "2026-12-01T10:00:00Z"},
                               {"body", nullptr},
                               {"rawJson", {{"version", "0.2.0"}}}}));

  // An unknown rid is refused before anything is downloaded.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", 999}, {"onEvent", {{"__channel", 4}}}}),
            err("no update with resource id 999"));

  up->install_error = "signature does not verify";
  // The failing install still delivers its 4 messages, and the release stays offered.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"__channel", 4}}}}),
            err("signature does not verify"));
  delivered(4);
  up->install_error.clear();
  // Retrying the same rid works because a failed install keeps the release.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"__channel", 5}}}}), ok(nullptr));
  EXPECT_EQ(up->installed_url, "https://update.example/quorvel-0.2.0.tar");
  auto got = delivered(9);
  // The first 4 values came from the failed install on channel 4, so only the rest belong to this
  // one.
  std::vector<std::pair<uint64_t, Json>> second(got.begin() + 4, got.end());
  const Json progress = {{"event", "Progress"}, {"data", {{"chunkLength", 400000}}}};
  // The index restarts at 0 for each install.
  const std::vector<std::pair<uint64_t, Json>> expected = {
      {5, {{"index", 0}, {"message", {{"event", "Started"}, {"data", {{"contentLength", 1200000}}}}}}},
      {5, {{"index", 1}, {"message", progress}}},
      {5, {{"index", 2}, {"message", progress}}},
      {5, {{"index", 3}, {"message", progress}}},
      {5, {{"index", 4}, {"message", {{"event", "Finished"}}}}},
  };
  EXPECT_EQ(second, expected);
  // An installed update is used up.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", {{"__channel", 5}}}}).ok, false);
}

TEST_F(BuiltinsTest, RestartAnswersAndEndsTheLoop) {
  // The answer arrives before the restart. In the headless shell, the restart ends run_loop with
  // code 0.
  EXPECT_EQ(call("plugin:process|restart"), ok(nullptr));
  auto code = exit_code_.get_future();
  EXPECT_EQ(code.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
}

}  // namespace
}  // namespace quorvel::shell

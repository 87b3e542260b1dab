#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/settings.h"
#include "db/db.h"
#include "db/recordings.h"
#include "settings/store.h"
#include "support/harness_process.h"
#include "support/local_data.h"

namespace quorvel::commands::settings {
namespace {

// The API address reaches the client only after a stored update that carried it.
TEST(SettingsUpdateCommand, HandsTheTrimmedApiAddressOnOnlyAfterStoring) {
  db::testing::TempDir dir;
  auto pool = db::open(dir / "quorvel.db");
  ASSERT_TRUE(pool);
  AppState state;
  state.db = *pool;
  state.settings = std::make_shared<quorvel::settings::SettingsStore>(*pool);
  std::vector<std::string> applied;
  const ApiBaseUrlSink apply = [&](AppState&, const std::string& url) { applied.push_back(url); };

  struct Case {
    Json args;
    bool ok;
    std::vector<std::string> applied;
  } cases[] = {
      {{{"updates", {{"dashboardBaseUrl", "https://dash.example"}}}}, true, {}},
      {{{"updates", {{"apiBaseUrl", " https://api.example//  "}}}}, true, {"https://api.example"}},
      {{{"updates", {{"apiBaseUrl", "https://api.example"}}}}, true, {"https://api.example"}},  // same value again
      {{{"updates", {{"apiBaseUrl", "http://api.example"}}}}, false, {}},
  };
  for (const Case& c : cases) {
    applied.clear();
    Args args("settings_update", c.args);
    auto r = settings_update(state, args, apply);
    EXPECT_TRUE(args.ok());
    EXPECT_EQ(bool(r), c.ok) << c.args;
    EXPECT_EQ(applied, c.applied) << c.args;
  }
  // A failed write leaves the client alone.
  ASSERT_TRUE((*pool)->execute("DROP TABLE settings"));
  applied.clear();
  Json args_json = {{"updates", {{"apiBaseUrl", "https://other.example"}}}};
  Args args("settings_update", args_json);
  auto r = settings_update(state, args, apply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_TRUE(applied.empty());
}

// A burst of updates beside a recording's stop, through the program's command path on its own
// database: every update answers with the record as stored and the stop ends the recording. Each
// update used to hold its connection while asking for a second one, so five at once held the whole
// pool and everything waited for the acquire time-out.
TEST(SettingsUpdateCommand, ThirtyAtOnceBesideARecordingStopAllAnswer) {
  db::testing::TempDir dir;
  test::HarnessProcess h({.data_dir = dir / "d", .audio = "fake"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::string id = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"))["ok"]["recordingId"];
  std::string burst;
  for (int i = 1; i <= 30; ++i) {
    burst +=
        fmt::format(R"({{"id":"u{}","cmd":"settings_update","args":{{"updates":{{"localRetentionDays":{}}}}}}})", i, i);
    burst += i == 15 ? "\n{\"id\":\"stop\",\"cmd\":\"recording_stop\",\"args\":{}}\n" : "\n";
  }
  burst.pop_back();
  ASSERT_TRUE(h.send_line(burst));  // one write: they all arrive at once
  // Far beyond what the answers need, and beyond the pool's own 30-second time-out.
  const auto generous = std::chrono::seconds(90);
  for (int i = 1; i <= 30; ++i) {
    const Json a = h.answer(fmt::format("u{}", i), generous);
    ASSERT_TRUE(a.contains("ok")) << a << "\n" << h.stderr_text();
    EXPECT_EQ(a["ok"].size(), 9u) << a;
  }
  const Json stop = h.answer("stop", generous);
  ASSERT_EQ(stop["ok"]["recordingId"], id) << stop << "\n" << h.stderr_text();

  auto pool = db::open(dir / "d" / "quorvel.db");
  ASSERT_TRUE(pool);
  auto row = db::recordings::get(*pool, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state.text(), "awaiting_consent");
  const Json all = h.call("settings_get_all")["ok"];
  EXPECT_GE(all["localRetentionDays"], 1) << all;
  EXPECT_LE(all["localRetentionDays"], 30) << all;
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
}

}  // namespace
}  // namespace quorvel::commands::settings

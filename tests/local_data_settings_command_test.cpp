#include <gtest/gtest.h>

#include "commands/settings.h"
#include "db/db.h"
#include "settings/store.h"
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

}  // namespace
}  // namespace quorvel::commands::settings

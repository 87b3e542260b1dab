/*
 * Tests the settings store against a real database file in a temporary directory: loading from an
 * empty table, the boolean and count parsers, how stored rows map onto fields, which rows an
 * update writes, rollback of a failing update, and the error from a missing table. The fixture
 * opens a pool and builds the store on it. `put` writes raw rows, so a test controls exactly what
 * load_all reads.
 */
#include "store.h"

#include <gtest/gtest.h>

#include "../db/db.h"
#include "support/local_data.h"

namespace quorvel::settings {
namespace {
using db::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::open(dir_ / "quorvel.db");
    ASSERT_TRUE(p);
    pool = *p;
    store = std::make_unique<SettingsStore>(pool);
  }
  void put(const std::string& k, const std::string& v) {
    // Rows go in as plain text, past the store's own writing, so a test can store values the store
    // itself would never write.
    ASSERT_TRUE(pool->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", {k, v}));
  }
  Settings load() {
    auto s = store->load_all();
    // gtest's ASSERT macros need a function returning void, so a failed load can only be reported
    // here, not stop the test.
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }
  TempDir dir_;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<SettingsStore> store;
};

TEST_F(StoreTest, EmptyTableGivesDefaults) {
  Settings s = load();
  EXPECT_EQ(s, Settings::default_());
  // Compares the exact JSON text, so the key names, their order and each default (7 retention
  // days, 3 silence minutes) are all pinned at once.
  EXPECT_EQ(
      json::dump(s.to_json()),
      R"({"apiBaseUrl":"https://api.quorvel.com","dashboardBaseUrl":"https://app.quorvel.com",)"
      R"("defaultInputDevice":"system_default","captureSystemAudio":true,"autoDeleteLocalAfterUpload":true,)"
      R"("localRetentionDays":7,"enableCalendarPrompts":false,"autoStopOnSilence":true,"autoStopSilenceMinutes":3})");
}

TEST(SettingsReading, BooleanTable) {
  // Matching ignores letter case and nothing else: "on", "2", padded forms and any text outside
  // the true list read false.
  for (const char* t : {"1", "yes", "YES", "yEs", "true", "TRUE"}) EXPECT_TRUE(store::parse_bool_setting(t)) << t;
  for (const char* t : {"0", "no", "false", "off", "on", "2", "", " true", "true ", "ja"})
    EXPECT_FALSE(store::parse_bool_setting(t)) << t;
}

TEST(SettingsReading, CountTable) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {{"7", 7},           {"0", 0},   {"007", 7},  {"+12", 12}, {"4294967295", 4294967295u},
               {"4294967296", {}}, {"-5", {}}, {"-0", {}},  {" 7", {}},  {"7 ", {}},
               {"", {}},           {"+", {}},  {"1.5", {}}, {"++1", {}}, {"99999999999999999999", {}}};
  // 4294967295 is the largest uint32_t and passes, but one more gives no value. So do a minus sign
  // (even on zero), white space on either side, a lone sign, a decimal point and a doubled sign.
  for (const Case& c : cases) EXPECT_EQ(store::parse_count_setting(c.text), c.want) << c.text;
}

TEST_F(StoreTest, StoredRowsAreReadByExactKey) {
  // Each row tests one reading rule. An unreadable boolean reads false, even though this field
  // defaults to true. "Yes" reads true by case-insensitive match. A refused count keeps its
  // default. "+12" is accepted.
  put("capture_system_audio", "garbage");
  put("auto_delete_local_after_upload", "Yes");
  put("local_retention_days", "-5");
  put("auto_stop_silence_minutes", "+12");
  // Addresses are taken as stored when loading: neither the trailing slash nor the empty text is
  // checked or trimmed here.
  put("api_base_url", "https://api.example.org/");
  put("dashboard_base_url", "");
  // Keys match case-sensitively, so this row and `unknown` are ignored, and retention stays at its
  // default 7 because "-5" is refused.
  put("Local_Retention_Days", "1");
  put("unknown", "x");
  Settings s = load();
  EXPECT_FALSE(s.capture_system_audio);
  EXPECT_TRUE(s.auto_delete_local_after_upload);
  EXPECT_EQ(s.local_retention_days, 7u);
  EXPECT_EQ(s.auto_stop_silence_minutes, 12u);
  EXPECT_EQ(s.api_base_url, "https://api.example.org/");
  EXPECT_EQ(s.dashboard_base_url, "");
}

// Only the fields present in the update are written, in their stored text forms ("false", "0").
// The answer is a full fresh load.
TEST_F(StoreTest, UpdateWritesStoredFormsAndReturnsEverything) {
  SettingsUpdate u;
  u.local_retention_days = 0;
  u.capture_system_audio = false;
  u.default_input_device = "USB Mic";
  auto r = store->update(u);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->local_retention_days, 0u);
  // A field never written comes back as its default.
  EXPECT_EQ(r->api_base_url, Settings::default_().api_base_url);
  auto rows = pool->fetch_all("SELECT key, value FROM settings ORDER BY key");
  ASSERT_TRUE(rows);
  std::vector<std::string> kv;
  for (auto& row : *rows) kv.push_back(row.at(0).s + "=" + row.at(1).s);
  // No default rows are written: the table holds exactly the three updated keys, in key order.
  EXPECT_EQ(kv, (std::vector<std::string>{"capture_system_audio=false", "default_input_device=USB Mic",
                                          "local_retention_days=0"}));
  // An update with no fields writes nothing, and its fresh load equals the earlier answer.
  auto same = store->update(SettingsUpdate{});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *r);
}

// A trigger makes the retention insert fail. The whole update must then fail, and the device name
// written in the same transaction must not survive.
TEST_F(StoreTest, FailingWriteRollsBackTheWholeUpdate) {
  put("default_input_device", "before");
  ASSERT_TRUE(
      pool->execute("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'local_retention_days' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  SettingsUpdate u;
  u.default_input_device = "after";
  u.local_retention_days = 30;
  auto r = store->update(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  // The database's own message is passed through as the error text.
  EXPECT_EQ(r.error().text(), "refused by test");
  EXPECT_EQ(load().default_input_device, "before");
  // A count of one open connection shows that the failed update handed its connection back to the
  // pool.
  EXPECT_EQ(pool->open_connections(), 1u);
  // The connection is clean again for the next user.
  u.local_retention_days.reset();
  // With the refused field dropped, the same update goes through, and only now does the device
  // name change.
  ASSERT_TRUE(store->update(u));
  EXPECT_EQ(load().default_input_device, "after");
}

// The update reads the record back on the connection it holds, so even a pool of one answers. The
// short acquire time-out only bounds how long a wait for a second connection could last; none happens.
TEST(SettingsStoreUpdate, AnswersOnAPoolOfOneConnection) {
  TempDir dir;
  db::PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::seconds(2);
  auto pool = db::open(dir / "quorvel.db", o);
  ASSERT_TRUE(pool) << pool.error().text();
  SettingsStore store(*pool);
  SettingsUpdate u;
  u.local_retention_days = 30;
  auto r = store.update(u);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->local_retention_days, 30u);
  // A field not in the update comes back from the read-back at its default of 3.
  EXPECT_EQ(r->auto_stop_silence_minutes, 3u);
  EXPECT_EQ((*pool)->open_connections(), 1u);
}

// A missing table is reported as DatabaseError carrying the database's message; load_all does not
// fall back to defaults.
TEST_F(StoreTest, UnreadableTableIsDatabaseError) {
  ASSERT_TRUE(pool->execute("DROP TABLE settings"));
  auto r = store->load_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
  EXPECT_EQ(r.error().text(), "no such table: settings");
}

}  // namespace
}  // namespace quorvel::settings

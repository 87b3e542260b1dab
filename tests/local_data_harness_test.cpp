// Local data through the real set-up: database, settings commands and start-up maintenance.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "db/db.h"
#include "logger.h"
#include "support/eventually.h"
#include "support/harness_process.h"
#include "support/local_data.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;

// The exact JSON text settings_get_all must return for a fresh data folder. It is compared as
// dumped text, so key order and spacing matter as well as the values.
const char* kDefaults =
    R"({"apiBaseUrl":"https://api.quorvel.com","dashboardBaseUrl":"https://app.quorvel.com",)"
    R"("defaultInputDevice":"system_default","captureSystemAudio":true,"autoDeleteLocalAfterUpload":true,)"
    R"("localRetentionDays":7,"enableCalendarPrompts":false,"autoStopOnSilence":true,"autoStopSilenceMinutes":3})";

// Opens a separate pool on the database file and renders every cell with describe(), so each
// result is a table of plain strings and a NULL column reads "NULL". A failed query fails the test
// with the database's error text.
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  auto pool = db::Pool::create(db);
  auto rows = pool->fetch_all(sql);
  EXPECT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<std::string>> out;
  for (auto& r : *rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < r.size(); ++i) cells.push_back(r.at(i).describe());
    out.push_back(cells);
  }
  return out;
}

// The messages written to the data folder's log, once `last` has appeared.
std::vector<std::string> log_messages(const fs::path& data, const std::string& last) {
  // Reads the log file named for the current time. The harness is another process, so the file is
  // re-read until a line quoting `last` appears.
  const auto file = data / "logs" / logging::file_name_for(std::chrono::system_clock::now());
  std::string text;
  EXPECT_TRUE(eventually([&] { return (text = read_file(file)).find("\"" + last + "\"") != std::string::npos; }));
  std::vector<std::string> out;
  std::istringstream in(text);
  // Each log line is one JSON object. Only fields.message is kept, in file order, so callers can
  // check both which events were logged and their order.
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["fields"]["message"]);
  return out;
}

// The first start sees an empty folder, so it must create the database and record every migration.
// The inner block ends that process before a second start opens the same folder.
TEST(LocalDataHarness, FreshStartCreatesTheDatabaseAndServesDefaults) {
  TempDir dir;
  std::vector<std::vector<std::string>> first_records;
  {
    HarnessProcess h({.data_dir = dir.path()});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    EXPECT_EQ(json::dump(h.call("settings_get_all")["ok"]), kDefaults);
    first_records = query(dir / "quorvel.db", "SELECT * FROM schema_migrations ORDER BY version");
    // Three migrations are expected. The newest one's version is checked by value, so adding a
    // migration changes this expectation.
    ASSERT_EQ(first_records.size(), 3u);
    EXPECT_EQ(first_records[2][0], "202607030001");
    EXPECT_EQ(query(dir / "quorvel.db",
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                    "('recordings', 'settings') ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"recordings"}, {"settings"}}));
    // db.ready must be logged once per start, not once per connection or retry.
    auto msgs = log_messages(dir.path(), "db.ready");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "db.ready"), 1);
    EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
  }
  // A second start must leave schema_migrations exactly as the first left it, so no migration is
  // run or recorded twice.
  HarnessProcess again({.data_dir = dir.path()});
  ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
  EXPECT_EQ(query(dir / "quorvel.db", "SELECT * FROM schema_migrations ORDER BY version"), first_records);
}

TEST(LocalDataHarness, SettingsUpdateStoresAndRefuses) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir.path()});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();

  // The URL carries a leading space and a trailing no-break space (U+00A0). Both are trimmed, but
  // the trailing slash stays in the stored value.
  Json ok = h.call("settings_update", {{"updates",
                                        {{"apiBaseUrl", " https://api.example.org/\u00a0"},
                                         {"localRetentionDays", 30},
                                         {"enableCalendarPrompts", true}}}});
  ASSERT_TRUE(ok.contains("ok")) << ok;
  EXPECT_EQ(ok["ok"]["apiBaseUrl"], "https://api.example.org/");
  EXPECT_EQ(ok["ok"]["localRetentionDays"], 30);
  // Keys the update does not name keep their default values.
  EXPECT_EQ(ok["ok"]["dashboardBaseUrl"], "https://app.quorvel.com");
  EXPECT_EQ(h.call("settings_get_all")["ok"], ok["ok"]);

  // Each case pairs arguments with the exact err value. Validation failures answer with a
  // code/message object, while failures to decode the arguments answer with a plain string.
  struct Refusal {
    Json args;
    Json err;
  } refusals[] = {
      {{{"updates", {{"apiBaseUrl", ""}}}}, {{"code", "InvalidInput"}, {"message", "API-URL darf nicht leer sein."}}},
      {{{"updates", {{"apiBaseUrl", "https://ok.example"}, {"dashboardBaseUrl", "http://localhost:5173"}}}},
       {{"code", "InvalidInput"},
        {"message",
         "Dashboard-URL muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in "
         "Entwicklungs-Builds erlaubt."}}},
      {{{"updates", {{"apiBaseUrl", "HTTPS://x"}}}},
       {{"code", "InvalidInput"}, {"message", "API-URL muss mit https:// beginnen."}}},
      {{{"updates", {{"localRetentionDays", -1}}}},
       "invalid args `updates` for command `settings_update`: invalid value: integer `-1`, expected u32"},
      {{{"updates", {{"autoStopSilenceMinutes", 2.5}}}},
       "invalid args `updates` for command `settings_update`: invalid type: floating point `2.5`, expected u32"},
      {Json::object(), "command settings_update missing required key updates"},
  };
  for (const Refusal& r : refusals) {
    Json a = h.call("settings_update", r.args);
    EXPECT_EQ(a["err"], r.err) << r.args;
  }
  // A key the page sends twice is refused as it arrives over the bridge, not silently merged.
  EXPECT_EQ(h.call_text("settings_update", R"({"updates":{"localRetentionDays":3,"localRetentionDays":4}})")["err"],
            "invalid args `updates` for command `settings_update`: duplicate field `localRetentionDays`");
  EXPECT_EQ(h.call("settings_get_all")["ok"], ok["ok"]);  // nothing of the refused updates is stored
  // An empty update changes nothing and answers with the record as stored.
  EXPECT_EQ(h.call("settings_update", {{"updates", Json::object()}})["ok"], ok["ok"]);
  // Updates may also come as a positional array in the key order of kDefaults. Nulls leave fields
  // alone, so slots 3, 5 and 9 set defaultInputDevice, autoDeleteLocalAfterUpload and
  // autoStopSilenceMinutes.
  Json arr =
      h.call("settings_update",
             {{"updates", Json::array({nullptr, nullptr, "mic", nullptr, false, nullptr, nullptr, nullptr, 9})}});
  EXPECT_EQ(arr["ok"]["defaultInputDevice"], "mic");
  EXPECT_EQ(arr["ok"]["autoDeleteLocalAfterUpload"], false);
  EXPECT_EQ(arr["ok"]["autoStopSilenceMinutes"], 9);
}

// Writes a 44-byte mono header: PCM, 16 kHz, 16-bit, byte rate 32000, block align 2. The data size
// is `claimed` and the RIFF size is 36 + claimed. Then come `payload` bytes of 0x02, so the header
// can disagree with what follows it.
void write_wav(const fs::path& p, uint32_t claimed, size_t payload) {
  std::string h = "RIFF";
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h.push_back(char((v >> (8 * i)) & 0xFF));
  };
  le(36 + claimed, 4);
  h += "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  h += "data";
  le(claimed, 4);
  write_file(p, h + std::string(payload, '\x02'));
}

// Builds by hand a data folder with one problem of each kind. It then checks that a single harness
// start leaves rows, files, settings and logs repaired.
TEST(LocalDataHarness, CraftedDataFolderComesOutOfOneStartRepaired) {
  TempDir dir;
  const fs::path recs = dir / "recordings";
  fs::create_directories(recs);
  fs::create_directories(dir / "logs");
  const std::string old = "2020-01-01T00:00:00+00:00";
  {
    auto pool = db::open(dir / "quorvel.db");
    ASSERT_TRUE(pool);
    auto& p = **pool;
    using db::testing::insert_raw;
    // live: the header claims no data, but 3001 bytes follow. Recovery rounds that odd count down
    // to whole 2-byte frames, giving 3000.
    write_wav(recs / "live.wav", 0, 3001);
    // empty: 100 bytes in all, too few to hold audio, so recovery discards the file and leaves a
    // tombstone.
    db::testing::write_bytes(recs / "empty.wav", 100);
    // Three-byte files. old's files go with its pruned row, and the orphan pair goes because no
    // row names it. notes.txt and the upper-case KEEP.WAV are left by the sweep.
    for (const char* n :
         {"old.wav", "old.ogg", "auth.wav", "consent.wav", "orphan.wav", "orphan.ogg", "notes.txt", "KEEP.WAV"})
      write_file(recs / n, "abc");
    insert_raw(p, {.id = "live", .state = "recording", .local_path = (recs / "live.wav").string()});
    insert_raw(p, {.id = "empty", .state = "recording", .local_path = (recs / "empty.wav").string()});
    // old: completed long before the 7-day retention and without a remote id, so it is pruned to a
    // tombstone with an empty path.
    insert_raw(p, {.id = "old", .state = "completed", .local_path = (recs / "old.wav").string(), .started_at = old});
    insert_raw(p, {.id = "auth",
                   .state = "failed",
                   .local_path = (recs / "auth.wav").string(),
                   .started_at = old,
                   .error_message = "auth_expired"});
    // A failed row whose message carries CONSENT_REQUIRED goes back to awaiting_consent and its
    // message is cleared. The auth_expired row above stays failed.
    insert_raw(p, {.id = "consent",
                   .state = "failed",
                   .local_path = (recs / "consent.wav").string(),
                   .started_at = old,
                   .error_message = "HTTP 403: CONSENT_REQUIRED"});
    // updated_at is passed as an SQL literal, quotes included. The tombstone is old enough to be
    // purged, so it is missing from the rows below.
    insert_raw(p, {.id = "tomb", .state = "deleted", .updated_at = "'2020-01-02 00:00:00'"});
    // Stored values that are not well-formed for their setting. The reads below show
    // captureSystemAudio false, rather than the default true, and the two numbers at 7 and 3.
    ASSERT_TRUE(
        p.execute("INSERT INTO settings (key, value) VALUES ('capture_system_audio', 'garbage'), "
                  "('local_retention_days', '+7'), ('auto_stop_silence_minutes', ' 5')"));
    // Has the log prefix and is backdated eight days by modification time, so the log pruning of a
    // start removes it.
    write_file(dir / "logs" / "quorvel.log.2020-01-01", "{}\n");
    fs::last_write_time(dir / "logs" / "quorvel.log.2020-01-01",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  }
  // The upload worker is held, so the rows are as the start left them.
  HarnessProcess h({.data_dir = dir.path(), .hold_uploads = true});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();

  EXPECT_EQ(query(dir / "quorvel.db", "SELECT id, state, local_path, error_message FROM recordings ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"auth", "failed", (recs / "auth.wav").string(), "auth_expired"},
                {"consent", "awaiting_consent", (recs / "consent.wav").string(), "NULL"},
                {"empty", "deleted", "", "NULL"},
                {"live", "recorded", (recs / "live.wav").string(), "NULL"},
                {"old", "deleted", "", "NULL"},
            }));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(recs)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"KEEP.WAV", "auth.wav", "consent.wav", "live.wav", "notes.txt"}));
  const std::string live = read_file(recs / "live.wav");
  // Bytes 40 and 41 are the low half of the data size, which is enough because 3000 fits in 16
  // bits.
  EXPECT_EQ(uint8_t(live[40]) | uint8_t(live[41]) << 8, 3000);  // whole 2-byte frames
  EXPECT_FALSE(fs::exists(dir / "logs" / "quorvel.log.2020-01-01"));

  Json s = h.call("settings_get_all")["ok"];
  EXPECT_EQ(s["captureSystemAudio"], false);
  EXPECT_EQ(s["localRetentionDays"], 7);
  EXPECT_EQ(s["autoStopSilenceMinutes"], 3);

  // Waits for the last maintenance message, then keeps only the maintenance messages. Their order
  // is the step order of a start: recovery, prune, purge, sweep, log prune, consent normalisation.
  auto msgs = log_messages(dir.path(), "recording.consent_failures_normalized");
  std::vector<std::string> maintenance;
  for (const auto& m : msgs)
    if (m.starts_with("recording.") || m == "log.pruned") maintenance.push_back(m);
  EXPECT_EQ(maintenance,
            (std::vector<std::string>{"recording.recovered", "recording.discarded_empty", "recording.local_pruned",
                                      "recording.tombstones_purged", "recording.orphan_files_swept", "log.pruned",
                                      "recording.consent_failures_normalized"}));
}

// 4096 'Z' bytes are not an SQLite database. The start must stop in setup without ever reporting
// ready, and the SQLite error must appear on stderr.
TEST(LocalDataHarness, ForeignDatabaseFileStopsTheStart) {
  TempDir dir;
  write_file(dir / "quorvel.db", std::string(4096, 'Z'));
  HarnessProcess h({.data_dir = dir.path()});
  EXPECT_FALSE(h.wait_ready(std::chrono::seconds(10)));
  h.finish();
  EXPECT_NE(h.stderr_text().find("Failed to setup app: error encountered during setup hook: initialize SQLite pool: "
                                 "Database error: file is not a database"),
            std::string::npos)
      << h.stderr_text();
}

}  // namespace
}  // namespace quorvel::test

// The tray through the host harness: the real set-up, the fake audio host and a real database.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "db/db.h"
#include "db/recordings.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "time.h"

namespace quorvel::test {
namespace {

// Bound for every wait on the tray, on events and on files in these tests.
constexpr auto kDeadline = std::chrono::seconds(30);

// Turns a menu into a list of strings so whole menus compare with one EXPECT_EQ; a separator
// becomes "---" whatever else it carries.
std::vector<std::string> labels(const Json& items) {
  std::vector<std::string> out;
  for (const Json& e : items) out.push_back(e["kind"] == "separator" ? "---" : e["label"].get<std::string>());
  return out;
}

// Entries without an "id", such as separators, read as "" and are skipped; without the
// recent-recordings entry the result is an empty array.
Json submenu(const Json& tray) {
  for (const Json& e : tray["menu"])
    if (e.value("id", "") == "recent_recordings") return e["items"];
  return Json::array();
}

// Both the harness process and the direct database, settings and log access below use the data
// folder "d" inside `dir`.
struct TrayHarness {
  TempDir dir;
  std::unique_ptr<HarnessProcess> h;

  void start(std::string ca_file = "") {
    h = std::make_unique<HarnessProcess>(HarnessProcess::Options{.data_dir = dir / "d", .ca_file = ca_file});
    ASSERT_TRUE(h->wait_ready()) << h->stderr_text();
  }
  // A snapshot of the tray as the harness reports it, taken from the "ok" member of the answer.
  Json tray() { return h->call("harness:tray")["ok"]; }
  // The tray follows events on other threads: ask again until it shows what is expected.
  Json wait_tray(const std::function<bool(const Json&)>& pred) {
    Json t;
    // The predicate assigns `t` on each try, so after a timeout the last snapshot is both printed
    // in the failure and returned.
    EXPECT_TRUE(eventually([&] { return pred(t = tray()); }, kDeadline)) << t.dump();
    return t;
  }
  Json wait_tooltip_and_label(const std::string& tooltip, const std::string& label) {
    // Menu entry 0 is the toggle item, whose label flips between start and stop.
    return wait_tray([&](const Json& t) { return t["tooltip"] == tooltip && t["menu"][0]["label"] == label; });
  }
  // A menu click answers with a null "ok".
  void click(const std::string& id) { EXPECT_EQ(h->call("harness:menu", {{"id", id}})["ok"], Json(nullptr)); }
  // Each call opens the same database file the harness process uses.
  std::shared_ptr<db::Pool> pool() { return *db::open(dir / "d" / "quorvel.db"); }
  // Written before start(), so the process finds the settings already stored when it starts.
  void store(const settings::SettingsUpdate& u) { ASSERT_TRUE(settings::SettingsStore(pool()).update(u)); }
  std::vector<db::RecordingRow> rows() {
    // Up to 100 rows; a failed query counts as a test failure and yields an empty list.
    auto r = db::recordings::list_recent(pool(), 100);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<db::RecordingRow>{});
  }
  std::string log_text() {
    std::string out;
    // Every log file is concatenated; callers only search the text, so file order does not matter.
    for (const auto& e : std::filesystem::directory_iterator(dir / "d" / "logs")) out += read_file(e.path());
    return out;
  }
};

// The tooltips are compared as whole strings, so any change in wording breaks these tests.
const char* kReady = "Quorvel \u2014 bereit";
const char* kRecording = "Quorvel \u2014 Aufnahme l\u00e4uft";
const char* kError = "Quorvel \u2014 Fehler bei einer Aufnahme";

TEST(TrayHarness, StartsReadyAndTheToggleItemRecordsAndStops) {
  TrayHarness t;
  t.start();
  // Waits until the menu has been set at least once, so the snapshot is not taken before the tray
  // is built.
  Json tray = t.wait_tray([](const Json& j) { return j["menusSet"] >= 1; });
  EXPECT_EQ(tray["created"], true);
  EXPECT_EQ(tray["tooltip"], kReady);
  EXPECT_EQ(labels(tray["menu"]),
            (std::vector<std::string>{"Aufnahme starten", "Quorvel anzeigen", "Dashboard \u00f6ffnen", "---",
                                      "Letzte Aufnahmen", "---", "Einstellungen \u2026", "Quorvel beenden"}));
  EXPECT_EQ(tray["menu"][0]["accelerator"], "Super+Shift+0");
  EXPECT_EQ(labels(submenu(tray)), std::vector<std::string>{"Noch keine Aufnahmen"});
  // The icon size stands in for the icon itself: it must change while recording and come back
  // afterwards.
  const auto ready_size = tray["iconSize"];

  t.click("toggle_recording");
  auto started = t.h->wait_event("recording:started");
  ASSERT_TRUE(started) << t.h->stderr_text();
  tray = t.wait_tooltip_and_label(kRecording, "Aufnahme stoppen");
  EXPECT_NE(tray["iconSize"], ready_size);
  // A running recording has no remote id yet, so its entry is "recent:local" and disabled.
  tray = t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Ohne Titel  \u25CF"; });
  EXPECT_EQ(submenu(tray)[0]["id"], "recent:local");
  EXPECT_EQ(submenu(tray)[0]["enabled"], false);

  t.click("toggle_recording");
  ASSERT_TRUE(t.h->wait_event("recording:stopped"));
  tray = t.wait_tooltip_and_label(kReady, "Aufnahme starten");
  EXPECT_EQ(tray["iconSize"], ready_size);
  // Listed as stored by the stop: held for its consent, so without a mark.
  t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Ohne Titel"; });
  ASSERT_EQ(t.rows().size(), 1u);
  // The event's payload is the recording id that the stop stored.
  EXPECT_EQ(t.rows()[0].id, (*started)["payload"]);
  EXPECT_NE(t.log_text().find("\"tray.toggle_recording\""), std::string::npos);
}

TEST(TrayHarness, AFailedUploadShowsTheErrorStateUntilTheWindowIsFocused) {
  // Consent given but nobody signed in: the server refuses the upload and the tray shows it.
  testing::FakeServer server;
  TrayHarness t;
  settings::SettingsUpdate u;
  u.api_base_url = server.base_url();
  t.store(u);
  t.start(testing::test_pki().ca_pem.string());
  // Page commands answer with an "ok" or an error member; "ok" marks success.
  ASSERT_TRUE(t.h->call("recording_start", {{"captureSystemAudio", false}, {"title", "Mandat Weber"}}).contains("ok"));
  ASSERT_TRUE(t.h->call("recording_update_metadata",
                        {{"title", "Mandat Weber"}, {"consent", {{"status", "confirmed"}, {"method", "verbal"}}}})
                  .contains("ok"));
  ASSERT_TRUE(t.h->call("recording_stop").contains("ok"));
  // The server refuses the upload, so the stop ends in a failed recording.
  ASSERT_TRUE(t.h->wait_event("recording:failed", kDeadline)) << t.h->stderr_text();
  Json tray = t.wait_tooltip_and_label(kError, "Aufnahme starten");
  t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Mandat Weber  \u2717"; });

  EXPECT_EQ(t.tray()["tooltip"], kError);
  // Focusing the window clears the error state: the tooltip goes back to ready and the icon
  // changes.
  EXPECT_EQ(t.h->call("harness:focus")["ok"], Json(nullptr));
  EXPECT_EQ(t.tray()["tooltip"], kReady);
  EXPECT_NE(t.tray()["iconSize"], tray["iconSize"]);
}

TEST(TrayHarness, TheRecentSubmenuListsTheNewestFiveAndOpensOne) {
  TrayHarness t;
  {
    settings::SettingsUpdate u;
    u.api_base_url = "https://127.0.0.1:9";  // nothing listens: the handover fails at once
    u.dashboard_base_url = "https://dashboard.example.test/";
    t.store(u);
    struct Row {
      const char *id, *state;
      int hours_ago;
      const char *title, *remote;
    } rows[] = {
        {"r1", "completed", 6, "Erstgespräch", "srv-1"}, {"r2", "failed", 5, "", nullptr},
        {"r3", "completed", 4, "  ", "srv-3"},           {"r4", "awaiting_consent", 3, "Beratung", nullptr},
        {"r5", "completed", 2, "Jour fixe", "srv-5"},    {"r6", "completed", 1, "Mandat Weber", "srv-6"},
    };
    auto pool = t.pool();
    for (const auto& r : rows) {
      // Rows r1 to r6 go from 6 hours ago to 1 hour ago, so r6 is the newest.
      const auto at = timeutil::Instant::from(std::chrono::system_clock::now() - std::chrono::hours(r.hours_ago));
      // An empty title is stored as NULL, while "  " is stored as is; both are shown as "Ohne
      // Titel". A missing remote id is stored as NULL as well.
      ASSERT_TRUE(
          pool->execute("INSERT INTO recordings (id, state, local_path, started_at, title, remote_id, error_message) "
                        "VALUES (?1, ?2, '', ?3, ?4, ?5, 'HTTP 500')",
                        {r.id, r.state, timeutil::rfc3339(at), *r.title ? db::Param(r.title) : db::Param(nullptr),
                         r.remote ? db::Param(r.remote) : db::Param(nullptr)}));
    }
  }
  t.start();
  // Five entries plus a separator and the open-all item make 7; r1, the oldest, is left out.
  Json tray = t.wait_tray([](const Json& j) { return submenu(j).size() == 7; });
  // The marks follow the state: "completed" gets ✓, "failed" gets ✗ and "awaiting_consent" gets
  // none.
  EXPECT_EQ(labels(submenu(tray)),
            (std::vector<std::string>{"Mandat Weber  \u2713", "Jour fixe  \u2713", "Beratung", "Ohne Titel  \u2713",
                                      "Ohne Titel  \u2717", "---", "Alle im Dashboard \u00f6ffnen\u2026"}));
  std::vector<std::string> ids;
  for (const Json& e : submenu(tray)) ids.push_back(e.value("id", "---"));
  // Rows without a remote id get the id "recent:local".
  EXPECT_EQ(ids, (std::vector<std::string>{"recent:srv-6", "recent:srv-5", "recent:local", "recent:srv-3",
                                           "recent:local", "---", "open_all_in_dashboard"}));

  // Only the srv-5 click opens anything: the URL is the dashboard base plus "app/aufnahmen/" and
  // the remote id.
  t.click("recent:local");
  t.click("recent:srv-5");
  Json urls;
  // The result of the wait is not checked, because the EXPECT below reports a timeout through
  // `urls`.
  eventually([&] { return !(urls = t.h->call("harness:opened_urls")["ok"]).empty(); }, kDeadline);
  EXPECT_EQ(urls, Json::array({"https://dashboard.example.test/app/aufnahmen/srv-5"}));
}

TEST(TrayHarness, QuitDuringARecordingExitsWithZeroAndTheNextStartRepairsTheRow) {
  TrayHarness t;
  t.start();
  t.click("toggle_recording");
  auto started = t.h->wait_event("recording:started");
  ASSERT_TRUE(started);
  const std::string id = (*started)["payload"];
  t.wait_tooltip_and_label(kRecording, "Aufnahme stoppen");
  // Audio on disk first: the next start keeps a cut-off file with audio and discards an empty one.
  const auto wav = t.dir / "d" / "recordings" / (id + ".wav");
  // Waits until the WAV file holds more than 4096 bytes before quitting.
  eventually([&] { return std::filesystem::exists(wav) && std::filesystem::file_size(wav) > 4096; }, kDeadline);
  ASSERT_GT(std::filesystem::file_size(wav), 4096u);

  // The answer is ignored because the process may exit before it replies.
  t.h->call("harness:menu", {{"id", "quit"}}, std::chrono::seconds(5));  // may end before it answers
  // Returns the raw wait status, which the W* macros decode.
  const int status = t.h->finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto rows = t.rows();
  ASSERT_EQ(rows.size(), 1u) << t.h->stderr_text();
  EXPECT_EQ(rows[0].state.text(), "recording");  // nothing was finalised on the way out

  // A second process starts on the same data folder; the repair happens during start-up, so the
  // rows read afterwards already show it.
  t.start();
  rows = t.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  // Repaired and handed on: "recorded", and "awaiting_consent" once the worker has seen it.
  EXPECT_TRUE(rows[0].state.text() == "recorded" || rows[0].state.text() == "awaiting_consent") << rows[0].state.text();
  t.wait_tooltip_and_label(kReady, "Aufnahme starten");
}

TEST(TrayHarness, TheRecentListFollowsTheTitleAsItIsStored) {
  TrayHarness t;
  t.start();
  const Json started = t.h->call("recording_start", {{"captureSystemAudio", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["recordingId"];
  // Each stage waits for the tray, so a stale title fails the test.
  t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Ohne Titel  \u25CF"; });

  // The page's save while it runs.
  ASSERT_TRUE(t.h->call("recording_update_metadata", {{"title", "Mandat Weber"}, {"id", id}}).contains("ok"));
  t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Mandat Weber  \u25CF"; });

  // Its last word, after an end it did not ask for.
  ASSERT_TRUE(t.h->call("recording_stop").contains("ok"));
  ASSERT_TRUE(t.h->wait_event("recording:awaiting_consent", kDeadline));
  // "final" marks this as the page's last save, made after the recording has ended.
  ASSERT_TRUE(t.h->call("recording_update_metadata", {{"title", "Mandat Weber, Termin 2"}, {"id", id}, {"final", true}})
                  .contains("ok"));
  t.wait_tray([](const Json& j) { return labels(submenu(j)).at(0) == "Mandat Weber, Termin 2"; });
}

TEST(TrayHarness, TwoQuickTogglesNeverMakeTwoRecordings) {
  TrayHarness t;
  t.start();
  t.click("toggle_recording");
  t.click("toggle_recording");
  ASSERT_TRUE(t.h->wait_event("recording:started"));
  // The second toggle either stopped the recording or was refused; wait for whichever happened.
  bool stopped = false;
  // Polls the events and the log until a stop is seen, or the refusal is logged, or the deadline
  // passes.
  for (auto end = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < end;) {
    for (const Json& e : t.h->events()) stopped = stopped || e["event"] == "recording:stopped";
    if (stopped || t.log_text().find("\"tray.toggle_recording.failed\"") != std::string::npos) break;
  }
  EXPECT_EQ(t.rows().size(), 1u);
  // recording_current answers with a null "ok" when no recording is active.
  const bool active = !t.h->call("recording_current")["ok"].is_null();
  // A recording is active exactly when the second toggle did not stop it.
  EXPECT_EQ(active, !stopped);
  t.wait_tooltip_and_label(active ? kRecording : kReady, active ? "Aufnahme stoppen" : "Aufnahme starten");
}

}  // namespace
}  // namespace quorvel::test

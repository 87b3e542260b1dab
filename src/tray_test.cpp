// The tray with the headless shell in this process: labels, menus, status per event, the focus
// rule, menu clicks and the recent list from a real database file.
#include "tray.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/db.h"
#include "db/recordings.h"
#include "lib.h"
#include "settings/store.h"
#include "shell/headless/headless_shell.h"
#include "state.h"
#include "support/local_data.h"

namespace quorvel::tray {
namespace {

using db::testing::insert_raw;
using db::testing::LogTail;
using db::testing::RawRow;
using S = db::RecordingState;
using shell::HeadlessShell;
using test::TempDir;

// Upper bound for every wait on the tray's state. Menu rebuilds after a background read land at an
// unknown time, so tests poll until the expected menu appears or this much time has passed.
constexpr auto kWait = std::chrono::seconds(20);

// One line per entry: kind, id, label, enabled, accelerator; submenu entries indented.
std::vector<std::string> lines(const Json& menu, const std::string& indent = "") {
  // Flattens a menu into one string per entry, so whole menus compare as vectors. A separator
  // becomes "---". Any other entry becomes id and label, then " | off" when disabled, then its
  // accelerator.
  std::vector<std::string> out;
  for (const Json& e : menu) {
    if (e["kind"] == "separator") {
      out.push_back(indent + "---");
      continue;
    }
    std::string l = indent + e["id"].get<std::string>() + " | " + e["label"].get<std::string>();
    if (!e["enabled"].get<bool>()) l += " | off";
    if (e.contains("accelerator")) l += " | " + e["accelerator"].get<std::string>();
    out.push_back(l);
    // Children follow their parent, indented two more spaces. That is why the nine lines of
    // top_ready hold only eight top-level entries.
    if (e["kind"] == "submenu")
      for (auto& c : lines(e["items"], indent + "  ")) out.push_back(c);
  }
  return out;
}

using shell::menu_json;

// Looks the entry up by value("id", "") because separators carry no id. It returns the children
// unindented, or an empty vector when there is no recent submenu, which compares unequal even to
// kEmpty.
std::vector<std::string> submenu(const Json& menu) {
  for (const Json& e : menu)
    if (e.value("id", "") == "recent_recordings") return lines(e["items"]);
  return {};
}

// A title made only of White_Space characters becomes "Ohne Titel", and any other title is kept
// verbatim, outer spaces included. The state adds its mark after two spaces: ✓ completed, ✗
// failed, ● recording, ⋯ any step between. Awaiting consent and deleted get no mark.
TEST(TrayLabels, TitleAndStateMark) {
  struct Case {
    std::string title, state, label;
  } cases[] = {
      {"Besprechung", "completed", "Besprechung  \u2713"},
      {"Besprechung", "awaiting_consent", "Besprechung"},
      {"  Jour fixe ", "recording", "  Jour fixe   \u25CF"},
      {"   ", "completed", "Ohne Titel  \u2713"},
      {"\t\n", "failed", "Ohne Titel  \u2717"},
      {"", "recorded", "Ohne Titel  \u22EF"},
      {"\u00A0", "completed", "Ohne Titel  \u2713"},
      {"\u2003", "completed", "Ohne Titel  \u2713"},
      {"\u3000", "completed", "Ohne Titel  \u2713"},
      {" \u00A0\u2003\u3000\u0085", "failed", "Ohne Titel  \u2717"},
      {"\u200B", "completed", "\u200B  \u2713"},  // zero width, but no White_Space
      {"\u00A0Akte\u3000", "completed", "\u00A0Akte\u3000  \u2713"},
      {"A", "encoding", "A  \u22EF"},
      {"A", "uploading", "A  \u22EF"},
      {"A", "uploaded", "A  \u22EF"},
      {"A", "processing", "A  \u22EF"},
      {"A", "deleted", "A"},
      {"A", "Completed", "A"},
  };
  // Each case runs the stored text through parse_state first. So "Completed", which differs from
  // "completed" only in case, ends without a mark, like an unknown state.
  for (const auto& c : cases)
    EXPECT_EQ(recent_item_label({c.title, db::parse_state(c.state), std::nullopt}), c.label) << c.state;
}

TEST(TrayMenu, EightEntriesForEachFlagAndTheRecentSubmenu) {
  const std::vector<std::string> top_ready = {
      "toggle_recording | Aufnahme starten | Super+Shift+0",
      "open_main_window | Quorvel anzeigen",
      "open_dashboard | Dashboard \u00f6ffnen",
      "---",
      "recent_recordings | Letzte Aufnahmen",
      "  recent_empty | Noch keine Aufnahmen | off",
      "---",
      "settings | Einstellungen \u2026",
      "quit | Quorvel beenden",
  };
  EXPECT_EQ(lines(menu_json(build_menu(false, {}))), top_ready);
  // build_menu counts only top-level entries: nine lines minus the one submenu child gives 8.
  EXPECT_EQ(build_menu(false, {}).size(), 8u);
  // Only the toggle's label depends on the flag; its id and accelerator stay the same.
  EXPECT_EQ(lines(menu_json(build_menu(true, {})))[0], "toggle_recording | Aufnahme stoppen | Super+Shift+0");

  // An item's id is "recent:" plus its remote id. A non-empty list always ends with a separator
  // and the "open all" entry.
  EXPECT_EQ(submenu(menu_json(build_menu(false, {{"Jour fixe", S::Completed, "r-1"}}))),
            (std::vector<std::string>{"recent:r-1 | Jour fixe  \u2713", "---",
                                      "open_all_in_dashboard | Alle im Dashboard \u00f6ffnen\u2026"}));

  const std::vector<RecentRecording> five = {{"Eins", S::Recording, std::nullopt},
                                             {"", S::Uploading, "r-2"},
                                             {"Drei", S::Failed, "r-3"},
                                             {"Vier", S::AwaitingConsent, "r-4"},
                                             {"Fünf", S::Completed, "r-5"}};
  // Entries stay in the given order, newest first. One without a remote id gets the shared id
  // "recent:local" and is disabled, whatever its state.
  EXPECT_EQ(submenu(menu_json(build_menu(false, five))),
            (std::vector<std::string>{"recent:local | Eins  \u25CF | off", "recent:r-2 | Ohne Titel  \u22EF",
                                      "recent:r-3 | Drei  \u2717", "recent:r-4 | Vier", "recent:r-5 | Fünf  \u2713",
                                      "---", "open_all_in_dashboard | Alle im Dashboard \u00f6ffnen\u2026"}));

  // Five entries with the same id are all kept: 5 items, one separator and the "open all" entry
  // make 7 lines.
  std::vector<RecentRecording> local(5, RecentRecording{"x", S::Recorded, std::nullopt});
  auto sub = submenu(menu_json(build_menu(false, local)));
  ASSERT_EQ(sub.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sub[i], "recent:local | x  \u22EF | off");
}

// The real set-up's tray steps on a headless shell whose loop runs on its own thread. The shell is
// never destroyed: background tray tasks may still post to it after a test has ended.
struct Tray {
  // Declared first, so the shell's initialiser can use its path, and so the folder outlives the
  // pool when members are destroyed in reverse order.
  TempDir dir;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  HeadlessShell* shell = new HeadlessShell(dir.path());
  TrayHandle tray;
  // Guards emitted: the shell's loop thread appends to it while the test thread reads it.
  std::mutex mu;
  std::vector<std::string> emitted;

  // seed runs on the freshly opened database before the shell starts, so the first background read
  // of the recent list already sees its rows.
  explicit Tray(const std::function<void(db::Pool&)>& seed = {}) {
    pool = *db::open(dir / "quorvel.db");
    if (seed) seed(*pool);
    state->data_dir = dir.path();
    state->db = pool;
    state->settings = std::make_shared<settings::SettingsStore>(pool);
    std::promise<void> ready;
    // AppState is managed before create_tray, because the background read that create_tray starts
    // goes through it. The tray is managed only after its listeners are registered.
    shell->install(shell::Handlers{
        .setup = [this](shell::AppHandle& app) -> shell::SetupResult {
          app.manage(state);
          auto t = create_tray(app);
          // A failed create_tray returns its display text as the set-up error.
          if (!t) return tl::unexpected(t.error());
          tray = *t;
          register_event_listeners(app, tray);
          app.manage(tray);
          return {};
        },
        .window_event = [](shell::AppHandle& app, const std::string& label,
                           const shell::WindowEvent& ev) { on_window_event(app, label, ev); },
    });
    // Records event names only; the payloads are not checked.
    shell->on_emit = [this](const std::string& e, const Json&) {
      std::lock_guard lk(mu);
      emitted.push_back(e);
    };
    // The constructor blocks on this promise before returning, so the captured reference to the
    // local promise is only used while it exists.
    shell->on_ready = [&ready] { ready.set_value(); };
    // Detached: the loop keeps running after the test ends, as tray tasks may still post to it.
    std::thread([s = shell] { s->run_loop(); }).detach();
    ready.get_future().wait();
  }

  // Reads on the loop thread and waits. Anything posted there before this call, such as a status
  // change from an event, is already visible.
  Json json() {
    Json j;
    shell->post_and_wait([&] { j = shell->tray_json(); });
    return j;
  }
  // Returns false once kWait passes without the predicate holding.
  bool wait(const std::function<bool(const Json&)>& pred) { return shell->wait_tray(pred, kWait); }
  bool wait_submenu(const std::vector<std::string>& want) {
    return wait([&](const Json& j) { return submenu(j["menu"]) == want; });
  }
  // The label of the first top-level entry, the recording toggle.
  std::string first_label() { return json()["menu"][0]["label"]; }
  int fired = 0;
  // Each recording of these scripted events is a new one.
  void fire(const std::string& event) { shell->emit(event, Json("rec-" + std::to_string(++fired))); }
  // Returns a copy taken under mu, so callers never hold the lock.
  std::vector<std::string> events() {
    std::lock_guard lk(mu);
    return emitted;
  }
};

// The submenu for an empty list: one disabled item, without separator or "open all" entry.
const std::vector<std::string> kEmpty = {"recent_empty | Noch keine Aufnahmen | off"};

TEST(TrayStatusChanges, EachEventSetsPictureTooltipAndFlag) {
  Tray t;
  Json j = t.json();
  EXPECT_EQ(j["id"], "main");
  EXPECT_EQ(j["tooltip"], "Quorvel \u2014 bereit");
  EXPECT_EQ(j["iconSize"], image(TrayStatus::Ready).size);
  ASSERT_TRUE(t.wait([](const Json& j) { return j["menusSet"] >= 1; }));  // the first load

  struct Step {
    const char* event;
    TrayStatus status;
    bool flag;
  } steps[] = {
      {"recording:started", TrayStatus::Recording, true},  {"recording:processed", TrayStatus::Recording, true},
      {"recording:failed", TrayStatus::Error, true},       {"recording:stopped", TrayStatus::Ready, false},
      {"recording:failed", TrayStatus::Error, false},      {"recording:started", TrayStatus::Recording, true},
      {"recording:uploaded", TrayStatus::Recording, true}, {"auth:expired", TrayStatus::Ready, false},
  };
  // The tooltip, picture and status are read at once after each event. "processed" and "uploaded"
  // keep the Recording status while the flag is set. "failed" shows Error whatever the flag.
  // "stopped" and "auth:expired" both clear the flag.
  for (const auto& s : steps) {
    t.fire(s.event);
    j = t.json();
    EXPECT_EQ(j["tooltip"], tooltip(s.status)) << s.event;
    EXPECT_EQ(j["iconSize"], image(s.status).size) << s.event;
    EXPECT_EQ(t.tray->current_status(), s.status) << s.event;
    EXPECT_EQ(t.tray->recording_flag(), s.flag) << s.event;
    const std::string want = s.flag ? "Aufnahme stoppen" : "Aufnahme starten";
    // The label comes from a menu rebuild, which may finish later, so it is waited for rather than
    // read.
    EXPECT_TRUE(t.wait([&](const Json& j) { return j["menu"][0]["label"] == want; })) << s.event;
  }
  // Three pictures that differ.
  EXPECT_NE(image(TrayStatus::Ready).size, image(TrayStatus::Recording).size);
  EXPECT_NE(image(TrayStatus::Recording).size, image(TrayStatus::Error).size);
  EXPECT_NE(image(TrayStatus::Ready).size, image(TrayStatus::Error).size);
}

// An upload retried after a failure says why in the tooltip, under the status, until it went through
// (or failed for good, or was deleted); the newest reason shows.
TEST(TrayStatusChanges, AnUploadRetriedAfterAFailureSaysWhyInTheTooltip) {
  Tray t;
  const std::string proxy = "Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (x).";
  const std::string ready = "Quorvel \u2014 bereit", busy = "Quorvel \u2014 Aufnahme l\u00e4uft";
  const std::string line = "\nHochladen wird wiederholt: ";
  // Emits a retry for id with reason and returns the tooltip that follows from it.
  auto retrying = [&](const std::string& id, Json reason) {
    t.shell->emit("recording:retrying", Json{{"id", id}, {"reason", reason}});
    return t.json()["tooltip"].get<std::string>();
  };
  EXPECT_EQ(retrying("a", proxy), ready + line + proxy);
  // The newest retry's reason replaces the older one in the tooltip, while both stay listed.
  EXPECT_EQ(retrying("b", "Das Hochladen ist fehlgeschlagen"), ready + line + "Das Hochladen ist fehlgeschlagen");
  t.shell->emit("recording:uploaded", Json("b"));
  // Once b went through, a's reason, the newest left, shows again.
  EXPECT_EQ(t.json()["tooltip"], ready + line + proxy);
  t.shell->emit("recording:started", Json("rec"));
  // The retry line stays under the status when the status changes.
  EXPECT_EQ(t.json()["tooltip"], busy + line + proxy);
  // A null reason drops the entry; with nothing left retrying, the second line goes.
  EXPECT_EQ(retrying("a", nullptr), busy);  // deleted meanwhile
  EXPECT_EQ(retrying("c", proxy), busy + line + proxy);
  // A "processed" event also ends the retry of its id.
  t.shell->emit("recording:processed", Json("c"));
  EXPECT_EQ(t.json()["tooltip"], busy);
}

TEST(TrayStatusChanges, AStartAnnouncedAfterItsStopLeavesTheTrayReady) {
  Tray t;
  // The stop of rec-9 arrives before its start, so the late start is ignored. A start with a new
  // id, rec-10, is taken as usual.
  t.shell->emit("recording:stopped", Json("rec-9"));
  t.shell->emit("recording:started", Json("rec-9"));
  EXPECT_EQ(t.json()["tooltip"], "Quorvel \u2014 bereit");
  EXPECT_FALSE(t.tray->recording_flag());
  t.shell->emit("recording:started", Json("rec-10"));
  EXPECT_EQ(t.json()["tooltip"], "Quorvel \u2014 Aufnahme l\u00e4uft");
  EXPECT_TRUE(t.wait([](const Json& j) { return j["menu"][0]["label"] == "Aufnahme stoppen"; }));
}

TEST(TrayStatusChanges, APictureThatDoesNotDecodeKeepsTheOldOneButTheStatusFollows) {
  Tray t;
  LogTail log;
  // From here on every picture fails to decode. The icon keeps the ready picture, while tooltip
  // and status still follow the event, and no "tray.set_icon.failed" entry is logged.
  t.shell->fail_png_decoding("Format error decoding Png");
  t.fire("recording:started");
  Json j = t.json();
  EXPECT_EQ(j["iconSize"], image(TrayStatus::Ready).size);
  EXPECT_EQ(j["tooltip"], tooltip(TrayStatus::Recording));
  EXPECT_EQ(t.tray->current_status(), TrayStatus::Recording);
  EXPECT_TRUE(log.named("tray.set_icon.failed").empty());

  // Without a picture to start with there is no tray, and set-up stops with this text.
  HeadlessShell bare(t.dir.path());
  bare.fail_png_decoding("Format error decoding Png: Invalid PNG signature.");
  // The shell's own error text is kept after the prefix "tray idle icon: ", and no icon is
  // created.
  auto created = create_tray(bare);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "tray idle icon: Format error decoding Png: Invalid PNG signature.");
  EXPECT_FALSE(bare.tray_json()["created"].get<bool>());
}

TEST(TrayStatusChanges, FocusOfTheMainWindowClearsOnlyTheErrorState) {
  Tray t;
  // Runs the hook on the loop thread and waits for it there, so the status reads that follow see
  // its effect.
  auto focus = [&](const std::string& label, bool focused) {
    t.shell->post_and_wait([&] {
      on_window_event(*t.shell, label, shell::WindowEvent{shell::WindowEventKind::Focused, focused});
    });
  };
  t.fire("recording:failed");
  // None of these three clears the error: losing focus, another window's focus, or an event other
  // than focus.
  focus("main", false);
  focus("other", true);
  // Called directly, off the loop thread: an event that is not a focus change does nothing.
  on_window_event(*t.shell, "main", shell::WindowEvent{shell::WindowEventKind::Other, true});
  EXPECT_EQ(t.tray->current_status(), TrayStatus::Error);
  focus("main", true);
  EXPECT_EQ(t.tray->current_status(), TrayStatus::Ready);
  EXPECT_EQ(t.json()["tooltip"], "Quorvel \u2014 bereit");

  t.fire("recording:started");
  t.fire("recording:failed");
  // Clearing the error falls back to the status the flag implies. The flag is still set here, so
  // the tray shows Recording, not Ready.
  focus("main", true);
  EXPECT_EQ(t.json()["tooltip"], "Quorvel \u2014 Aufnahme l\u00e4uft");
  focus("main", true);  // recording: nothing to clear
  EXPECT_EQ(t.tray->current_status(), TrayStatus::Recording);

  // A shell without a tray yet: the focus hook does nothing.
  HeadlessShell bare(t.dir.path());
  // Without a tray the hook returns without creating one.
  on_window_event(bare, "main", shell::WindowEvent{shell::WindowEventKind::Focused, true});
  EXPECT_FALSE(bare.tray_json()["created"].get<bool>());
}

TEST(TrayMenu, TwoQuickFlagChangesEndWithTheNewestFlag) {
  Tray t;
  ASSERT_TRUE(t.wait([](const Json& j) { return j["menusSet"] >= 1; }));
  // Repeated 20 times, so the two rebuilds get chances to finish in either order.
  for (int round = 0; round < 20; ++round) {
    const uint64_t before = t.json()["menusSet"];
    set_recording_flag(*t.shell, t.tray, true);
    set_recording_flag(*t.shell, t.tray, false);
    // Both rebuilds have run, in whichever order: the menu shows the flag as it is now.
    ASSERT_TRUE(t.wait([&](const Json& j) { return j["menusSet"] >= before + 2; }));
    EXPECT_EQ(t.first_label(), "Aufnahme starten") << round;
  }
}

TEST(TrayMenu, ClicksAndUnknownIds) {
  Tray t;
  LogTail log;
  const Json before = t.json();
  // A local entry opens nothing, so opened_urls stays empty. The unknown id is only logged, once,
  // as a warning under the tray's target.
  t.shell->click_menu("recent:local");
  t.shell->click_menu("future_item");
  t.shell->click_menu("open_dashboard");
  t.shell->click_menu("open_all_in_dashboard");
  t.shell->click_menu("open_main_window");
  t.shell->click_menu("settings");
  // Both dashboard entries announce the same event. "settings" also shows and focuses the main
  // window, so with "open_main_window" that makes the four actions below.
  EXPECT_EQ(t.events(), (std::vector<std::string>{"tray:open_dashboard", "tray:open_dashboard", "tray:open_settings"}));
  Json actions;
  t.shell->post_and_wait([&] { actions = t.shell->window_actions(); });
  EXPECT_EQ(actions, Json::parse(R"(["show","focus","show","focus"])"));
  EXPECT_EQ(t.shell->opened_urls(), Json::array());
  EXPECT_EQ(t.json()["tooltip"], before["tooltip"]);
  auto unknown = log.named("tray.menu.unknown");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["id"], "future_item");
  EXPECT_EQ(unknown[0]["level"], "WARN");
  EXPECT_EQ(unknown[0]["target"], "quorvel_desktop_lib::tray");
  EXPECT_TRUE(log.named("tray.toggle_recording").empty());

  // Without the main window these two do nothing, and "settings" announces nothing.
  t.shell->close_main_window();
  t.shell->click_menu("settings");
  t.shell->click_menu("open_main_window");
  t.shell->post_and_wait([&] { actions = t.shell->window_actions(); });
  EXPECT_EQ(actions.size(), 4u);
  EXPECT_EQ(t.events().size(), 3u);
}

TEST(TrayRecent, NewestFiveWithTheirMarksAndRebuiltOnUpload) {
  // Of seven rows, the deleted one is left out although it started last. The five newest of the
  // remaining six are listed by start time, so the oldest, g, is cut. Only f has a title.
  Tray t([](db::Pool& p) {
    insert_raw(p, {.id = "a", .state = "completed", .started_at = "2026-05-01T08:00:00+00:00", .remote_id = "r-a"});
    insert_raw(p, {.id = "b", .state = "deleted", .started_at = "2026-05-07T08:00:00+00:00", .remote_id = "r-b"});
    insert_raw(p, {.id = "c", .state = "failed", .started_at = "2026-05-02T08:00:00+00:00"});
    insert_raw(p, {.id = "d", .state = "uploaded", .started_at = "2026-05-03T08:00:00+00:00", .remote_id = "r-d"});
    insert_raw(p, {.id = "e", .state = "awaiting_consent", .started_at = "2026-05-04T08:00:00+00:00"});
    insert_raw(p, {.id = "f", .state = "completed", .started_at = "2026-05-05T08:00:00+00:00", .remote_id = "r-f"});
    insert_raw(p, {.id = "g", .state = "recorded", .started_at = "2026-04-30T08:00:00+00:00"});
    (void)p.execute("UPDATE recordings SET title = 'Mandat Weber' WHERE id = 'f'");
  });
  const std::vector<std::string> want = {"recent:r-f | Mandat Weber  \u2713",
                                         "recent:local | Ohne Titel | off",
                                         "recent:r-d | Ohne Titel  \u22EF",
                                         "recent:local | Ohne Titel  \u2717 | off",
                                         "recent:r-a | Ohne Titel  \u2713",
                                         "---",
                                         "open_all_in_dashboard | Alle im Dashboard \u00f6ffnen\u2026"};
  ASSERT_TRUE(t.wait_submenu(want)) << t.json().dump();

  // An upload empties the submenu at once; the reload that follows fills it again.
  uint64_t before = t.json()["menusSet"];
  // An upload rebuilds at once with an empty list and then again after the reload, so two more
  // menu sets are awaited.
  t.fire("recording:uploaded");
  ASSERT_TRUE(t.wait([&](const Json& j) { return j["menusSet"] >= before + 2; }));
  EXPECT_EQ(submenu(t.json()["menu"]), want);
}

TEST(TrayRecent, AnUnreadableDatabaseShowsTheEmptySubmenuAndIsLogged) {
  Tray t([](db::Pool& p) { insert_raw(p, {.id = "a", .state = "completed", .remote_id = "r-a"}); });
  ASSERT_TRUE(t.wait_submenu(
      {"recent:r-a | Ohne Titel  \u2713", "---", "open_all_in_dashboard | Alle im Dashboard \u00f6ffnen\u2026"}));
  LogTail log;
  // From here every read fails. load_recent returns an empty list instead of an error, and the
  // reload after "processed" shows kEmpty.
  ASSERT_TRUE(t.pool->execute("DROP TABLE recordings"));
  EXPECT_TRUE(load_recent(*t.state).empty());
  t.fire("recording:processed");
  EXPECT_TRUE(t.wait_submenu(kEmpty));
  auto failed = log.named("tray.recent.load.failed");
  // At least two failures are logged: the direct call and the reload. The first carries the
  // database's own "no such table" text.
  ASSERT_GE(failed.size(), 2u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("no such table: recordings"), std::string::npos)
      << failed[0].dump();
}

}  // namespace
}  // namespace quorvel::tray

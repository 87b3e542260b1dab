/*
 * Runs the system-tray icon. Its picture and tooltip follow a TrayStatus, and the tooltip also
 * names the newest upload retry. Its German menu has entries for recording, the window, the
 * dashboard and settings, plus a submenu of recent recordings read from the database. Menu clicks
 * and recording events arrive here. Every change to the shared TrayState and to the tray itself is
 * posted to the main thread with post_and_wait, while database loads, opening a recording and
 * toggling recording run on Runtime::spawn workers. create_tray makes the tray and the TrayHandle
 * that register_event_listeners then hooks to the events.
 */
#include "tray.h"

#include <algorithm>

#include "audio/end_reason.h"
#include "audio/slot.h"
#include "commands/library/library.h"
#include "commands/recording.h"
#include "db/recordings.h"
#include "events.h"
#include "logging.h"
#include "runtime.h"
#include "state.h"
#include "utf8.h"

namespace quorvel::icons {
extern const unsigned char kTrayReadyPng[];
extern const std::size_t kTrayReadyPng_size;
extern const unsigned char kTrayRecordingPng[];
extern const std::size_t kTrayRecordingPng_size;
extern const unsigned char kTrayErrorPng[];
extern const std::size_t kTrayErrorPng_size;
}  // namespace quorvel::icons

namespace quorvel::tray {
namespace {

using shell::Menu;

// How many stopped recording ids are remembered, so that a start event arriving after its own stop
// can be recognised and ignored.
constexpr size_t kStoppedIdsKept = 8;
using shell::MenuItem;

MenuItem item(std::string id, std::string label, bool enabled = true,
              std::optional<std::string> accelerator = std::nullopt) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

// A title of White_Space only reads "Ohne Titel"; any other stays as stored, its blanks included.
std::string shown_title(const std::string& title) {
  return utf8::trim(title).empty() ? std::string("Ohne Titel") : title;
}

// Marks group the states: one for a running recording, one shared by recorded through processing,
// one for completed and one for failed. Awaiting consent, deleted and an unknown state get no
// mark.
const char* state_mark(std::optional<db::RecordingState> state) {
  using S = db::RecordingState;
  if (!state) return "";
  switch (*state) {
    case S::Recording: return "  \u25CF";
    case S::Recorded:
    case S::Encoding:
    case S::Uploading:
    case S::Uploaded:
    case S::Processing: return "  \u22EF";
    case S::Completed: return "  \u2713";
    case S::Failed: return "  \u2717";
    case S::AwaitingConsent:
    case S::Deleted: break;
  }
  return "";
}

// `retrying` holds (id, reason) pairs in the order they were noted, so its last entry is the
// newest.
std::optional<std::string> newest_retry(const TrayState& tray) {
  if (tray.retrying.empty()) return std::nullopt;
  return tray.retrying.back().second;
}

// Main thread only: every status change runs here, one after the other.
void apply_status(TrayState& tray, TrayStatus s) {
  // Nothing is touched when the status is unchanged. The icon is replaced only if its PNG decodes,
  // but the tooltip is set either way, and the status is stored last under the lock.
  if (tray.current_status() == s) return;
  shell::AppHandle& app = *tray.app;
  const shell::Image img = image(s);
  if (app.decode_png(img)) {
    if (auto r = app.tray_set_icon(img); !r) logging::warn(kTarget, "tray.set_icon.failed", {{"error", r.error()}});
  }
  if (auto r = app.tray_set_tooltip(tooltip_text(s, newest_retry(tray))); !r)
    logging::warn(kTarget, "tray.set_tooltip.failed", {{"error", r.error()}});
  std::lock_guard lk(tray.mu);
  tray.status = s;
}

// Main thread only: notes (a reason) or drops (none) the retry of one recording's upload.
void apply_retry(TrayState& tray, const Json& id, std::optional<std::string> reason) {
  if (!id.is_string()) return;
  const std::optional<std::string> before = newest_retry(tray);
  // Erasing before appending moves a renewed reason to the end. Example: with retries A then B, a
  // new reason for A gives B, A, and the tooltip switches to A's reason.
  std::erase_if(tray.retrying, [&](const auto& r) { return r.first == id.get_ref<const std::string&>(); });
  if (reason) tray.retrying.emplace_back(id.get<std::string>(), std::move(*reason));
  // The tooltip is rewritten only when the newest reason differs from before.
  if (newest_retry(tray) == before) return;
  if (auto r = tray.app->tray_set_tooltip(tooltip_text(tray.current_status(), newest_retry(tray))); !r)
    logging::warn(kTarget, "tray.set_tooltip.failed", {{"error", r.error()}});
}

void drop_retry(const TrayHandle& tray, const Json& id) {
  // post_and_wait blocks until the main thread has run the lambda, which is why capturing by
  // reference is used here.
  tray->app->post_and_wait([&] { apply_retry(*tray, id, std::nullopt); });
}

// Failures of showing or focusing are ignored.
void show_main_window(shell::AppHandle& app) {
  (void)app.window_show();
  (void)app.window_set_focus();
}

}  // namespace

const char* tooltip(TrayStatus s) {
  switch (s) {
    case TrayStatus::Recording: return "Quorvel \u2014 Aufnahme l\u00e4uft";
    case TrayStatus::Error: return "Quorvel \u2014 Fehler bei einer Aufnahme";
    case TrayStatus::Ready: break;
  }
  return "Quorvel \u2014 bereit";
}

std::string tooltip_text(TrayStatus s, const std::optional<std::string>& retry_reason) {
  std::string text = tooltip(s);
  // The retry reason goes on a second line under the status text.
  if (retry_reason) text += "\nHochladen wird wiederholt: " + *retry_reason;
  return text;
}

shell::Image image(TrayStatus s) {
  switch (s) {
    case TrayStatus::Recording: return {icons::kTrayRecordingPng, icons::kTrayRecordingPng_size};
    case TrayStatus::Error: return {icons::kTrayErrorPng, icons::kTrayErrorPng_size};
    case TrayStatus::Ready: break;
  }
  return {icons::kTrayReadyPng, icons::kTrayReadyPng_size};
}

tl::expected<TrayHandle, std::string> create_tray(shell::AppHandle& app) {
  const shell::Image idle = image(TrayStatus::Ready);
  // The idle icon is checked to decode before the tray exists, and a failure is returned as text.
  // The first menu has no recent entries until the spawned load fills them.
  if (auto d = app.decode_png(idle); !d) return tl::unexpected("tray idle icon: " + d.error().text());
  const Menu menu = build_menu(false, {});
  if (auto c = app.tray_create("main", idle, tooltip(TrayStatus::Ready), menu,
                               [](shell::AppHandle& a, const std::string& id) { on_menu_event(a, id); });
      !c)
    return tl::unexpected(c.error().display());
  auto tray = std::make_shared<TrayState>(app);
  Runtime::spawn([&app, tray] { reload_recent_task(app, tray); });
  return tray;
}

void set_status(const TrayHandle& tray, TrayStatus s) {
  tray->app->post_and_wait([&] { apply_status(*tray, s); });
}

void clear_error_on_focus(const TrayHandle& tray) {
  // Read and apply in one main-thread step, so no other status change comes in between.
  tray->app->post_and_wait([&] {
    if (tray->current_status() != TrayStatus::Error) return;
    apply_status(*tray, tray->recording_flag() ? TrayStatus::Recording : TrayStatus::Ready);
  });
}

std::string recent_item_label(const RecentRecording& r) { return shown_title(r.title) + state_mark(r.state); }

Menu build_menu(bool recording, const std::vector<RecentRecording>& recent) {
  MenuItem sub = item("recent_recordings", "Letzte Aufnahmen");
  sub.kind = MenuItem::Kind::Submenu;
  if (recent.empty()) {
    sub.children.push_back(item("recent_empty", "Noch keine Aufnahmen", false));
  } else {
    for (const auto& r : recent) {
      // Rows without a remote id all share the id "recent:local" and are disabled; on_menu_event
      // ignores that id.
      if (r.remote_id) sub.children.push_back(item("recent:" + *r.remote_id, recent_item_label(r)));
      else sub.children.push_back(item("recent:local", recent_item_label(r), false));
    }
    sub.children.push_back(separator());
    sub.children.push_back(item("open_all_in_dashboard", "Alle im Dashboard \u00f6ffnen\u2026"));
  }
  // The toggle's label follows the `recording` argument, so the menu must be rebuilt whenever the
  // flag changes.
  return Menu{
      item("toggle_recording", recording ? "Aufnahme stoppen" : "Aufnahme starten", true, kToggleAccelerator),
      item("open_main_window", "Quorvel anzeigen"),
      item("open_dashboard", "Dashboard \u00f6ffnen"),
      separator(),
      std::move(sub),
      separator(),
      item("settings", "Einstellungen \u2026"),
      item("quit", "Quorvel beenden"),
  };
}

void refresh_menu(shell::AppHandle& app, const TrayHandle& tray, std::optional<std::vector<RecentRecording>> recent) {
  // A given list rebuilds the menu at once; without one, the list is reloaded from the database on
  // a worker.
  if (recent) return rebuild_menu(app, tray, *recent);
  Runtime::spawn([&app, tray] { reload_recent_task(app, tray); });
}

void rebuild_menu(shell::AppHandle& app, const TrayHandle& tray, const std::vector<RecentRecording>& recent) {
  app.post_and_wait([&] {
    // The flag is read on the main thread at rebuild time, so the toggle label matches the latest
    // set_recording_flag.
    const Menu menu = build_menu(tray->recording_flag(), recent);
    if (auto r = app.tray_set_menu(menu); !r) logging::warn(kTarget, "tray.set_menu.failed", {{"error", r.error()}});
  });
}

void refresh_with_current_flag(const TrayHandle& tray, shell::AppHandle& app, std::vector<RecentRecording> recent) {
  // The vector always reaches refresh_menu as a filled optional, so this always rebuilds with the
  // list it was given and never reloads.
  refresh_menu(app, tray, std::move(recent));
}

void on_menu_event(shell::AppHandle& app, const std::string& id) {
  static const std::string kRecent = "recent:";
  // Ids starting with "recent:" carry a remote id after the prefix.
  if (id.compare(0, kRecent.size(), kRecent) == 0) {
    std::string remote_id = id.substr(kRecent.size());
    if (remote_id == "local") return;
    Runtime::spawn([&app, remote_id = std::move(remote_id)]() mutable { open_recent_task(app, std::move(remote_id)); });
  } else if (id == "quit") {
    logging::info(kTarget, "tray.quit");
    app.exit(0);
  } else if (id == "settings") {
    // Settings does nothing without a main window. Otherwise it shows and focuses the window
    // before emitting, so the page receiving the event is visible.
    if (!app.has_main_window()) return;
    show_main_window(app);
    app.emit(events::kTrayOpenSettings, Json());
  } else if (id == "open_dashboard" || id == "open_all_in_dashboard") {
    app.emit(events::kTrayOpenDashboard, Json());
  } else if (id == "toggle_recording") {
    logging::info(kTarget, "tray.toggle_recording");
    // Toggling runs on a worker, keeping the menu callback short.
    Runtime::spawn([&app] { toggle_recording_task(app); });
  } else if (id == "open_main_window") {
    if (app.has_main_window()) show_main_window(app);
  } else {
    logging::warn(kTarget, "tray.menu.unknown", {{"id", id}});
  }
}

void register_event_listeners(shell::AppHandle& app, const TrayHandle& tray) {
  // Start and stop are handled as one main-thread step each, in the order they arrive there; a
  // start whose stop came first is stale and leaves the tray as the stop set it.
  auto stopped = [&app, tray](const Json& id) {
    // Records the stopped id, dropping the oldest beyond kStoppedIdsKept, then shows Ready and
    // clears the flag in the same main-thread step.
    app.post_and_wait([&] {
      if (id.is_string()) {
        tray->stopped_ids.push_back(id.get<std::string>());
        if (tray->stopped_ids.size() > kStoppedIdsKept) tray->stopped_ids.pop_front();
      }
      apply_status(*tray, TrayStatus::Ready);
      set_recording_flag(app, tray, false);
    });
  };
  app.listen(events::kRecordingStarted, [&app, tray](const Json& id) {
    app.post_and_wait([&] {
      const auto& seen = tray->stopped_ids;
      // A start whose id already appears among the stopped ids arrived after its own stop and is
      // dropped.
      if (id.is_string() && std::find(seen.begin(), seen.end(), id.get<std::string>()) != seen.end()) return;
      apply_status(*tray, TrayStatus::Recording);
      set_recording_flag(app, tray, true);
    });
  });
  app.listen(events::kRecordingStopped, stopped);
  // The payload is an object with "id" and "reason". A reason that is missing or not a string
  // drops that recording's retry instead of noting one.
  app.listen(events::kRecordingRetrying, [tray](const Json& p) {
    if (!p.is_object()) return;
    const Json reason = p.value("reason", Json());
    tray->app->post_and_wait([&] {
      apply_retry(*tray, p.value("id", Json()),
                  reason.is_string() ? std::optional<std::string>(reason.get<std::string>()) : std::nullopt);
    });
  });
  app.listen(events::kRecordingAwaitingConsent, [tray](const Json& id) { drop_retry(tray, id); });
  app.listen(events::kRecordingUploaded, [&app, tray](const Json& id) {
    drop_retry(tray, id);
    // Rebuilds at once with an empty list, then a worker reloads the real one.
    refresh_with_current_flag(tray, app, {});
    Runtime::spawn([&app, tray] { reload_recent_task(app, tray); });
  });
  app.listen(events::kRecordingProcessed, [&app, tray](const Json& id) {
    drop_retry(tray, id);
    Runtime::spawn([&app, tray] { reload_recent_task(app, tray); });
  });
  app.listen(events::kRecordingFailed, [&app, tray](const Json& id) {
    drop_retry(tray, id);
    // A failed upload puts the tray into Error until clear_error_on_focus or another status
    // change.
    set_status(tray, TrayStatus::Error);
    Runtime::spawn([&app, tray] { reload_recent_task(app, tray); });
  });
  // Comes right after the stop of a recording that ended by itself; a failure shows as an error.
  app.listen(events::kRecordingInterrupted, [tray](const Json& p) {
    const auto reason = p.is_object() && p.value("reason", Json()).is_string()
                            ? audio::parse_end_reason(p["reason"].get<std::string>())
                            : std::nullopt;
    // A missing or unparsable reason counts as a failure.
    if (!reason || audio::is_failure(*reason)) set_status(tray, TrayStatus::Error);
  });
  // A title the page stored, while the recording runs or as its last word after the end.
  app.manage(std::make_shared<commands::recording::MetadataStored>(commands::recording::MetadataStored{
      [&app, tray] { Runtime::spawn([&app, tray] { reload_recent_task(app, tray); }); }}));
  // Says nothing about which recording: the tray shows "ready" although one may go on.
  app.listen(events::kAuthExpired, [stopped](const Json&) { stopped(Json()); });
}

void set_recording_flag(shell::AppHandle& app, const TrayHandle& tray, bool flag) {
  {
    std::lock_guard lk(tray->mu);
    // An unchanged flag returns early and skips the menu reload.
    if (tray->recording == flag) return;
    tray->recording = flag;
  }
  // The reload runs on a worker and then rebuilds with the new toggle label.
  refresh_menu(app, tray, std::nullopt);
}

std::vector<RecentRecording> load_recent(AppState& state) {
  auto rows = db::recordings::list_recent(state.db, int64_t(kRecentCount));
  if (!rows) {
    // A failed query is logged and yields an empty list, which the menu shows as having no
    // recordings.
    logging::warn(kTarget, "tray.recent.load.failed", {{"error", rows.error()}});
    return {};
  }
  std::vector<RecentRecording> out;
  out.reserve(rows->size());
  for (auto& r : *rows)
    out.push_back({r.title.value_or(""), commands::library::shown_state(state, r).known(), r.remote_id});
  return out;
}

void reload_recent_task(shell::AppHandle& app, const TrayHandle& tray) {
  auto state = app.state<AppState>();
  std::vector<RecentRecording> recent;
  uint64_t read = 0;
  if (state) {
    // The stop routine announces the stop before it stores the row's new state, and holds the
    // recording slot until it has: waiting for the slot here lists the row as it is stored.
    if (state->recording) {
      // Empty scope: the lock is taken and released only to wait for the stop routine.
      std::lock_guard barrier(state->recording->mu);
    }
    // Each load takes the next number before reading, so a higher number means a later read.
    read = ++tray->recent_reads;
    recent = load_recent(*state);
  }
  app.post_and_wait([&] {
    // Without an AppState, the menu is rebuilt with the empty list and the stored one stays as it
    // is.
    if (read == 0) return rebuild_menu(app, tray, recent);
    // A load that finishes after a later one does not replace the newer list. Example: if loads 3
    // and 4 finish as 4 then 3, load 3 rebuilds with load 4's list.
    if (read > tray->recent_shown) {
      tray->recent_shown = read;
      tray->shown_recent = std::move(recent);
    }
    rebuild_menu(app, tray, tray->shown_recent);
  });
}

void open_recent_task(shell::AppHandle& app, std::string remote_id) {
  auto state = app.state<AppState>();
  // Without an AppState, nothing is opened.
  if (!state) return;
  if (auto r = commands::library::open_in_dashboard(app, *state, remote_id, std::nullopt); !r)
    logging::warn(kTarget, "tray.recent.open.failed", {{"error", r.error()}});
}

void toggle_recording_task(shell::AppHandle& app) {
  // A failed toggle is only logged; the tray's status changes come from the recording events.
  if (auto r = commands::recording::toggle(app); !r)
    logging::warn(kTarget, "tray.toggle_recording.failed", {{"error", r.error()}});
}

}  // namespace quorvel::tray

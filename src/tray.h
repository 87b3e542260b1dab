// The tray icon "main": its status (picture and tooltip), its menu with the five newest
// recordings, the menu's actions and the listeners that keep it current. Host logic only; the
// shell's tray service draws it.
//
// Locking: `TrayState::mu` guards the recording flag and the status and is held only to read or
// write them, never across a shell call. Every picture, tooltip and menu change runs on the main
// thread (callers elsewhere wait for it there), which serialises them. So the main thread (the
// focus hook, a menu rebuild) never waits for a thread that waits for the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "shell/shell.h"

namespace quorvel {
struct AppState;
}
namespace quorvel::db {
class Pool;
enum class RecordingState;
}  // namespace quorvel::db

namespace quorvel::tray {

inline constexpr const char* kTarget = "quorvel_desktop_lib::tray";
inline constexpr size_t kRecentCount = 5;
// The combination the global-shortcut service registers; the menu shows it beside its first item.
inline constexpr const char* kToggleAccelerator = "Super+Shift+0";

enum class TrayStatus { Ready = 0, Recording = 1, Error = 2 };

const char* tooltip(TrayStatus s);
// The status's tooltip, and on a line of its own why an upload is being retried, while one is.
std::string tooltip_text(TrayStatus s, const std::optional<std::string>& retry_reason);
shell::Image image(TrayStatus s);

struct RecentRecording {
  std::string title;                        // empty when the recording has none
  std::optional<db::RecordingState> state;  // none for a stored text this build does not know
  std::optional<std::string> remote_id;
};

struct TrayState {
  explicit TrayState(shell::AppHandle& a) : app(&a) {}
  shell::AppHandle* app;  // the shell that owns the tray icon "main"

  bool recording_flag() const {
    std::lock_guard lk(mu);
    return recording;
  }
  TrayStatus current_status() const {
    std::lock_guard lk(mu);
    return status;
  }

  mutable std::mutex mu;
  bool recording = false;
  TrayStatus status = TrayStatus::Ready;
  // Main thread only: recordings whose stop the tray has seen. The start routine announces a
  // recording after releasing the recording slot, so a quick stop can overtake that announcement.
  std::deque<std::string> stopped_ids;
  // Reads of the recent list in the order they began, and the newest one shown with its list (main
  // thread only): a read that began before it is older than what the menu shows, and shows that.
  std::atomic<uint64_t> recent_reads{0};
  uint64_t recent_shown = 0;
  std::vector<RecentRecording> shown_recent;
  // Main thread only: the uploads being retried after a failure, with its German text, the newest
  // last; each leaves once its upload went through, failed for good or was deleted.
  std::vector<std::pair<std::string, std::string>> retrying;
};
using TrayHandle = std::shared_ptr<TrayState>;

// Creates the icon with the ready picture and the menu without recordings, then loads the recent
// list in the background. Error: a display text ("tray idle icon: ..." or the shell's text).
tl::expected<TrayHandle, std::string> create_tray(shell::AppHandle& app);

void set_status(const TrayHandle& tray, TrayStatus s);
void clear_error_on_focus(const TrayHandle& tray);

// The eight top-level entries for this flag and recent list (newest first).
shell::Menu build_menu(bool recording, const std::vector<RecentRecording>& recent);
std::string recent_item_label(const RecentRecording& r);

// With a list: rebuild now. Without one: load the list in the background, then rebuild.
void refresh_menu(shell::AppHandle& app, const TrayHandle& tray, std::optional<std::vector<RecentRecording>> recent);
// Replaces the whole menu. The recording flag is read on the main thread at the moment of the
// build, so a rebuild never shows a flag older than the newest one set.
void rebuild_menu(shell::AppHandle& app, const TrayHandle& tray, const std::vector<RecentRecording>& recent);
void refresh_with_current_flag(const TrayHandle& tray, shell::AppHandle& app, std::vector<RecentRecording> recent);

// Menu clicks (main thread).
void on_menu_event(shell::AppHandle& app, const std::string& id);
void register_event_listeners(shell::AppHandle& app, const TrayHandle& tray);
void set_recording_flag(shell::AppHandle& app, const TrayHandle& tray, bool flag);
// The five newest rows that are not deleted, each in the state the library shows it in; empty (and
// logged) when they cannot be read.
std::vector<RecentRecording> load_recent(AppState& state);

// Background tasks; each runs once on its own thread.
void reload_recent_task(shell::AppHandle& app, const TrayHandle& tray);
void open_recent_task(shell::AppHandle& app, std::string remote_id);
void toggle_recording_task(shell::AppHandle& app);

}  // namespace quorvel::tray

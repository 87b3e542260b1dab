// Test helpers for the upload machinery: an application handle that records events and window
// calls, a scripted server seam, and a real database with a log of every state the job writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/recordings.h"
#include "shell/shell.h"
#include "support/temp_dir.h"
#include "support/wav_bytes.h"
#include "upload/job.h"

namespace quorvel::upload::testing {

class RecordingApp final : public shell::AppHandle {
 public:
  void post(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  bool has_main_window() override { return true; }
  VoidResult window_show() override { return note("window:show"); }
  VoidResult window_unminimize() override { return note("window:unminimize"); }
  VoidResult window_set_focus() override { return note("window:focus"); }
  VoidResult decode_png(const shell::Image&) override { return {}; }
  VoidResult tray_create(const std::string&, const shell::Image&, const std::string&, const shell::Menu&,
                         shell::MenuEventHandler) override {
    return {};
  }
  VoidResult tray_set_icon(const shell::Image&) override { return {}; }
  VoidResult tray_set_tooltip(const std::string&) override { return {}; }
  VoidResult tray_set_menu(const shell::Menu&) override { return {}; }
  VoidResult register_shortcut(const shell::Shortcut&) override { return {}; }
  VoidResult open_url(const std::string&) override { return {}; }
  bool ask_yes_no(const std::string&, const std::string&, shell::DialogKind) override { return true; }
  Result<std::filesystem::path> app_data_dir() override { return std::filesystem::path("/nonexistent"); }
  void exit(int) override {}
  void restart() override {}

  // Events as "name payload" and window calls as "window:show", in order.
  std::vector<std::string> log() const {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  void deliver_to_page(const std::string& event, const Json& payload) override {
    std::lock_guard lk(mu_);
    log_.push_back(event + " " + payload.dump());
  }
  VoidResult note(const char* what) {
    std::lock_guard lk(mu_);
    log_.push_back(what);
    return fail(AppError::internal("refused"));  // failures of the window calls are ignored
  }
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// Answers from a script; an empty script answers an upload with the id "rec-" + key and every
// status request with "completed".
class ScriptedApi final : public UploadApi {
 public:
  using Answer = Result<api::RecordingEnvelope>;
  static Answer ok(const std::string& state, std::optional<std::string> error_message = std::nullopt,
                   const std::string& id = "rec-1") {
    api::RecordingEnvelope e;
    e.recording.id = id;
    e.recording.state = state;
    e.recording.error_message = std::move(error_message);
    return e;
  }
  struct Upload {
    std::filesystem::path file;
    std::string file_head;  // first bytes of the file when it was sent
    std::optional<std::string> title, metadata;
    std::string key;
  };

  std::deque<Answer> uploads, polls;
  std::function<void()> on_upload, on_poll;  // run before answering

  Answer upload_recording(const std::filesystem::path& file, const std::optional<std::string>& title,
                          const std::optional<std::string>& metadata, const std::string& key) override {
    std::function<void()> hook;
    Upload u{file, test::read_file(file).substr(0, 4), title, metadata, key};
    {
      std::lock_guard lk(mu_);
      seen_uploads.push_back(u);
      hook = on_upload;
      seen_cv_.notify_all();
    }
    if (hook) hook();
    if (!std::filesystem::exists(file)) return fail(AppError::io("No such file or directory (os error 2)"));
    std::lock_guard lk(mu_);
    if (uploads.empty()) return ok("processing", std::nullopt, "rec-" + key);
    Answer a = uploads.front();
    if (uploads.size() > 1 || !repeat_last) uploads.pop_front();
    return a;
  }
  Answer get_recording(const std::string& remote_id) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      seen_polls.push_back(remote_id);
      hook = on_poll;
    }
    if (hook) hook();
    std::lock_guard lk(mu_);
    if (polls.empty()) return ok("completed");
    Answer a = polls.front();
    if (polls.size() > 1 || !repeat_last) polls.pop_front();
    return a;
  }

  // How many uploads were seen, read under the lock the job threads append under.
  size_t uploads_seen() const {
    std::lock_guard lk(mu_);
    return seen_uploads.size();
  }
  // Waits until `n` uploads were seen; false only after a generous deadline.
  bool wait_uploads_seen(size_t n) const {
    std::unique_lock lk(mu_);
    return seen_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_uploads.size() >= n; });
  }

  bool repeat_last = false;  // the last scripted answer repeats forever
  // Written by the job's thread; read them directly only once the job has ended.
  std::vector<Upload> seen_uploads;
  std::vector<std::string> seen_polls;
  mutable std::mutex mu_;

 private:
  mutable std::condition_variable seen_cv_;
};

// A migrated database in a temp folder whose trigger logs every state written to `recordings`.
struct Db {
  test::TempDir dir;
  std::shared_ptr<db::Pool> pool;

  Db() {
    auto p = db::open(dir / "quorvel.db");
    if (!p) throw std::runtime_error(p.error().display());
    pool = *p;
    std::filesystem::create_directories(dir / "recordings");
    auto c = pool->acquire();
    EXPECT_TRUE(c);
    EXPECT_TRUE(
        (*c)->exec_script("CREATE TABLE state_log (id TEXT, state TEXT);"
                          "CREATE TRIGGER log_state AFTER UPDATE OF state ON recordings "
                          "BEGIN INSERT INTO state_log VALUES (NEW.id, NEW.state); END;"));
  }

  std::filesystem::path wav_path(const std::string& id) const { return dir / "recordings" / (id + ".wav"); }

  // A row in `state` whose WAV file holds `frames` of tone at 16 kHz on `channels` channels.
  void add(const std::string& id, const std::string& state, const std::optional<std::string>& metadata,
           int channels = 1, size_t frames = 16000, const std::string& started_at = "2026-01-01T10:00:00+00:00") {
    std::vector<double> freqs{440, 660};
    freqs.resize(channels, 880);
    testwav::write_file(wav_path(id), testwav::wav_bytes({.channels = uint16_t(channels)},
                                                         testwav::pcm16(testwav::tones(frames, 16000, freqs))));
    ASSERT_TRUE(db::recordings::insert(pool, id, "Titel", wav_path(id).string(), started_at, metadata));
    ASSERT_TRUE(pool->execute("UPDATE recordings SET state = ?1 WHERE id = ?2", {state, id}));
    ASSERT_TRUE(pool->execute("DELETE FROM state_log"));
  }

  db::RecordingRow row(const std::string& id) const {
    auto r = db::recordings::get(pool, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : db::RecordingRow{};
  }
  bool exists(const std::string& id) const {
    auto r = db::recordings::get(pool, id);
    return r && *r;
  }
  std::vector<std::string> states(const std::string& id) const {
    std::vector<std::string> out;
    auto rows = pool->fetch_all("SELECT state FROM state_log WHERE id = ?1 ORDER BY rowid", {id});
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.at(0).s);
    return out;
  }
};

inline const std::string kConsent = R"({"consent":{"status":"confirmed"}})";

}  // namespace quorvel::upload::testing

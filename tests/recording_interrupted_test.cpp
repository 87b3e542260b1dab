// A recording whose file can no longer be written (a full disk) ends at once through the one stop
// routine: the program's set-up steps on a headless shell, the scripted audio host, a manual clock,
// a real database and a file system whose disk has as much room as a case gives it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "audio/slot.h"
#include "commands/recording.h"
#include "db/recordings.h"
#include "events.h"
#include "lib.h"
#include "platform/services.h"
#include "session_store/memory_backend.h"
#include "shell/headless/headless_shell.h"
#include "state.h"
#include "support/app_state.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "support/faulty_files.h"
#include "support/local_data.h"
#include "support/manual_clock.h"
#include "tray.h"

namespace quorvel {
namespace {

using db::testing::LogTail;
using test::read_file;
using test::TempDir;

constexpr auto kDeadline = std::chrono::seconds(30);

uint32_t u32(const std::string& b, size_t off) {
  uint32_t v = 0;
  if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
  return v;
}

// The shell is never destroyed: tray tasks and stops of a failed writer may still post to it
// after a test has ended.
struct Rig {
  TempDir dir;
  test::ManualClock clock;
  test::FaultyFiles files;
  std::shared_ptr<test::Room> disk = files.disk(dir / "recordings");
  std::shared_ptr<AppState> state;
  shell::HeadlessShell* shell = new shell::HeadlessShell(dir.path());
  tray::TrayHandle tray;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> emitted;

  // `setup` may change the microphone and the platform before the program starts.
  explicit Rig(std::function<void(audio::FakeDeviceSpec&, Platform&)> setup = {}) {
    register_commands();
    state =
        testing::make_app_state(dir.path(), "https://127.0.0.1:9", std::make_shared<session_store::MemoryBackend>());
    state->recording = std::make_shared<audio::RecordingSlot>();
    audio::FakeDeviceSpec mic;
    mic.signal = [](uint64_t frame, uint16_t) { return 0.3 * std::sin(double(frame) * 0.0576); };  // 440 Hz
    auto platform = std::make_shared<Platform>();
    if (setup) setup(mic, *platform);
    audio::FakeScript script;
    script.inputs = {mic};
    platform->audio = std::make_shared<audio::FakeHost>(script);
    platform->clock = &clock;
    platform->recording_files = &files;
    shell->manage(platform);
    std::promise<void> ready;
    shell->install(shell::Handlers{
        .setup = [this](shell::AppHandle& app) -> shell::SetupResult {
          app.manage(state);
          auto t = tray::create_tray(app);
          if (!t) return tl::unexpected(t.error());
          tray = *t;
          tray::register_event_listeners(app, tray);
          app.manage(tray);
          return {};
        },
    });
    shell->on_emit = [this](const std::string& e, const Json& p) {
      std::lock_guard lk(mu);
      emitted.emplace_back(e, p);
      cv.notify_all();
    };
    shell->on_ready = [&ready] { ready.set_value(); };
    std::thread([s = shell] { s->run_loop(); }).detach();
    ready.get_future().wait();
  }
  // The state outlives the rig in the shell; its wait for the page's last word ends with the clock.
  ~Rig() { state->page_edits->stop_waiting(); }

  // {"ok": value} or {"err": value}, as the page receives it.
  Json call(const std::string& cmd, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<Json>>();
    auto f = p->get_future();
    const bool handled = invoke_handler(*shell, cmd, std::move(args), {}, [p](bool ok, Json v) {
      Json o = Json::object();
      o[ok ? "ok" : "err"] = std::move(v);
      p->set_value(std::move(o));
    });
    EXPECT_TRUE(handled) << cmd;
    if (!handled || f.wait_for(kDeadline) != std::future_status::ready) return Json("no answer");
    return f.get();
  }
  // The payload of the first emission of `event`; null when none came in time.
  Json wait_event(const std::string& event) {
    std::unique_lock lk(mu);
    Json out;
    cv.wait_for(lk, kDeadline, [&] {
      for (const auto& [e, p] : emitted)
        if (e == event) return out = p, true;
      return false;
    });
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [e, p] : emitted) out.push_back(e);
    return out;
  }
  Json tray_json() {
    Json j;
    shell->post_and_wait([&] { j = shell->tray_json(); });
    return j;
  }
};

TEST(RecordingInterrupted, AWriterThatFailsEndsTheRecordingAndKeepsWhatItWrote) {
  struct Case {
    const char* name;
    uint64_t room;        // free on the disk at the start
    bool fill_later;      // the disk fills once the file holds audio
    bool consent;         // confirmed during the recording
    uint64_t file_bytes;  // what the file holds at the end; 0 with fill_later: whatever came before
  };
  const Case cases[] = {
      {"the disk fills during a recording held for consent", UINT64_MAX, true, false, 0},
      {"the disk fills during a consented recording", UINT64_MAX, true, true, 0},
      {"a full disk at the start", 0, false, false, 0},
      {"room for the header and a little audio at the start", 100, false, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    LogTail log;
    r.disk->set_left(c.room);
    const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"]["recordingId"];
    const auto wav = r.dir / "recordings" / (id + ".wav");
    if (c.consent) {
      ASSERT_EQ(r.call("recording_update_metadata", {{"consent", {{"status", "confirmed"}}}})["ok"], Json(nullptr));
    }
    if (c.fill_later) {
      // Past the writer's buffer, so the file holds audio when the disk fills.
      ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(wav, ec) > 3 * 8192 && !ec;
      }));
      r.disk->set_left(0);
    }

    const Json why = r.wait_event(events::kRecordingInterrupted);
    ASSERT_TRUE(why.is_object()) << "the recording went on";
    EXPECT_EQ(
        why,
        (Json{{"id", id}, {"reason", "disk_full"}, {"error", "write_sample: No space left on device (os error 28)"}}));
    // Right after its stop, and before the consent is asked for. A start on a full disk may be
    // announced after its stop.
    std::vector<std::string> want = {events::kRecordingStopped, events::kRecordingInterrupted};
    if (!c.consent) {
      want.push_back(events::kRecordingAwaitingConsent);
      ASSERT_TRUE(r.wait_event(events::kRecordingAwaitingConsent).is_string());
    }
    auto names = r.names();
    std::erase(names, std::string(events::kRecordingStarted));
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.wait_event(events::kRecordingStopped), Json(id));

    EXPECT_EQ(r.call("recording_current")["ok"], Json(nullptr));
    EXPECT_EQ(r.call("recording_stop")["err"]["message"], "no active recording");

    // The file keeps what reached it, and its header says exactly that much.
    const std::string bytes = read_file(wav);
    if (c.fill_later) {
      EXPECT_GT(bytes.size(), 3u * 8192);
    } else {
      EXPECT_EQ(bytes.size(), c.file_bytes);
    }
    const uint64_t data = bytes.size() >= 44 ? bytes.size() - 44 : 0;
    if (bytes.size() >= 44) {
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(u32(bytes, 40), data);
      EXPECT_EQ(u32(bytes, 4), 36 + data);
    }

    auto row = db::recordings::get(r.state->db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state.text(), c.consent ? "recorded" : "awaiting_consent");
    EXPECT_EQ((*row)->audio_size_bytes, int64_t(data));
    EXPECT_EQ((*row)->duration_seconds, int64_t(data / 32000));
    EXPECT_TRUE((*row)->ended_at.has_value());
    std::vector<std::string> queued;
    while (auto m = r.state->upload_queue->try_recv())
      if (auto* q = std::get_if<std::string>(&*m)) queued.push_back(*q);
    EXPECT_EQ(queued, c.consent ? std::vector<std::string>{id} : std::vector<std::string>{});

    EXPECT_TRUE(r.shell->wait_tray(
        [](const Json& t) {
          return t["tooltip"] == tray::tooltip(tray::TrayStatus::Error) && t["menu"][0]["label"] == "Aufnahme starten";
        },
        kDeadline))
        << r.tray_json().dump();

    // One warning says why; the capture that found the writer gone says so once, not per buffer.
    const auto warned = log.named("recording.interrupted");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["recording_id"], id);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_LE(log.named("audio.frame.dropped").size(), 1u);
  }
}

// The user's stop stores the time the file holds, not the time since the start: here the clock
// runs far ahead of the capture, as it does past a capture that stalled.
TEST(RecordingInterrupted, TheUsersStopStoresWhatTheFileHolds) {
  Rig r;
  const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["recordingId"];
  const auto wav = r.dir / "recordings" / (id + ".wav");
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(wav, ec) > 8192 && !ec;
  }));
  r.clock.advance(std::chrono::seconds(100));
  ASSERT_EQ(r.call("recording_stop")["ok"]["recordingId"], id);
  const uint64_t data = read_file(wav).size() - 44;
  auto row = db::recordings::get(r.state->db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->audio_size_bytes, int64_t(data));
  EXPECT_EQ((*row)->duration_seconds, int64_t(data / 32000));
}

// Whatever stops a recording (the tray's toggle, as the shortcut's; a full disk, as the silence),
// what the page's recording view sends about it after the stop, as its last word, reaches the row;
// a consented recording whose metadata the page saved waits for that word before its upload.
TEST(RecordingInterrupted, WhatThePageSaysAfterAStopFromOutsideReachesTheRowBeforeTheUpload) {
  struct Case {
    const char* name;
    bool by_tray;  // else the disk fills
    bool consent;  // confirmed in the recording view
  };
  const Case cases[] = {
      {"stopped from the tray, consented", true, true},
      {"stopped from the tray, held for consent", true, false},
      {"the disk fills, consented", false, true},
      {"the disk fills, held for consent", false, false},
  };
  const Json consent = {{"status", "confirmed"}, {"method", "written"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"]["recordingId"];
    Json saved = {{"title", "Erst"}, {"id", id}};
    if (c.consent) saved["consent"] = consent;
    ASSERT_EQ(r.call("recording_update_metadata", saved)["ok"], Json(nullptr));

    if (c.by_tray) {
      r.shell->click_menu("toggle_recording");
    } else {
      ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(r.dir / "recordings" / (id + ".wav"), ec) > 8192 && !ec;
      }));
      r.disk->set_left(0);
    }
    ASSERT_EQ(r.wait_event(events::kRecordingStopped), Json(id));
    const std::string after = c.consent ? "recorded" : "awaiting_consent";
    ASSERT_TRUE(test::eventually([&] {
      auto row = db::recordings::get(r.state->db, id);
      return row && *row && (*row)->state.text() == after;
    }));
    const auto queued = [&] {
      std::vector<std::string> out;
      while (auto m = r.state->upload_queue->try_recv())
        if (auto* q = std::get_if<std::string>(&*m)) out.push_back(*q);
      return out;
    };
    EXPECT_EQ(queued(), std::vector<std::string>{});

    // The view's last word, with what was typed just before the stop.
    Json last = {{"title", " Erstgespräch "}, {"mandant", "Huber"}, {"attendees", {"Anna"}}, {"notes", "Frist"},
                 {"expectedSpeakers", 3},     {"id", id},           {"final", true}};
    if (c.consent) last["consent"] = consent;
    ASSERT_EQ(r.call("recording_update_metadata", last)["ok"], Json(nullptr));
    auto row = db::recordings::get(r.state->db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->title, "Erstgespräch");
    EXPECT_EQ(
        (*row)->metadata_json,
        c.consent
            ? R"({"attendees":["Anna"],"consent":{"method":"written","status":"confirmed"},"expected_speakers":3,"mandant":"Huber","notes":"Frist"})"
            : R"({"attendees":["Anna"],"expected_speakers":3,"mandant":"Huber","notes":"Frist"})");
    EXPECT_EQ((*row)->state.text(), after);
    EXPECT_EQ(queued(), c.consent ? std::vector<std::string>{id} : std::vector<std::string>{});

    // Once its upload may read it, nothing the page sends changes it any more.
    if (c.consent) {
      EXPECT_EQ(r.call("recording_update_metadata", {{"title", "Später"}, {"id", id}, {"final", true}})["ok"],
                Json(nullptr));
      EXPECT_EQ((*db::recordings::get(r.state->db, id))->title, "Erstgespräch");
      EXPECT_EQ(queued(), std::vector<std::string>{});
    }
  }
}

// A page that never says its last word (gone, or showing no recording view) delays the upload only
// for a while.
TEST(RecordingInterrupted, AConsentedRecordingUploadsWithoutThePagesLastWordAfterAWhile) {
  Rig r;
  LogTail log;
  const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["recordingId"];
  ASSERT_EQ(r.call("recording_update_metadata",
                   {{"title", "Erst"}, {"consent", {{"status", "confirmed"}}}, {"id", id}})["ok"],
            Json(nullptr));
  r.shell->click_menu("toggle_recording");
  ASSERT_EQ(r.wait_event(events::kRecordingStopped), Json(id));
  std::vector<std::string> queued;
  const auto take = [&] {
    while (auto m = r.state->upload_queue->try_recv())
      if (auto* q = std::get_if<std::string>(&*m)) queued.push_back(*q);
    return !queued.empty();
  };
  // Ten seconds exactly: a second short of them the wait has looked and still holds it.
  ASSERT_TRUE(r.clock.wait_for_waiters(1));
  r.clock.advance(std::chrono::seconds(9));
  ASSERT_TRUE(r.clock.wait_for_waiters(1));
  EXPECT_FALSE(take());
  r.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::eventually(take));
  EXPECT_EQ(queued, std::vector<std::string>{id});
  EXPECT_EQ((*db::recordings::get(r.state->db, id))->title, "Erst");
  EXPECT_EQ(log.named("recording.last_word_missed").size(), 1u);
  // Its last word, late, changes nothing.
  EXPECT_EQ(r.call("recording_update_metadata", {{"title", "Später"}, {"id", id}, {"final", true}})["ok"],
            Json(nullptr));
  EXPECT_EQ((*db::recordings::get(r.state->db, id))->title, "Erst");
}

// The wait for the page's last word belongs to the state: ended with it, nothing sleeps on the
// clock any more, and what is held stays held for the next start.
TEST(RecordingInterrupted, TheWaitForThePagesLastWordEndsWithTheState) {
  Rig r;
  const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["recordingId"];
  ASSERT_EQ(r.call("recording_update_metadata", {{"consent", {{"status", "confirmed"}}}, {"id", id}})["ok"],
            Json(nullptr));
  r.shell->click_menu("toggle_recording");
  ASSERT_EQ(r.wait_event(events::kRecordingStopped), Json(id));
  ASSERT_TRUE(r.clock.wait_for_waiters(1));
  r.state->page_edits->stop_waiting();
  EXPECT_EQ(r.clock.waiters(), 0);
  r.clock.advance(std::chrono::minutes(1));
  EXPECT_FALSE(r.state->upload_queue->try_recv().has_value());
  EXPECT_EQ((*db::recordings::get(r.state->db, id))->state.text(), "recorded");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Each way a recording ends by itself takes the one stop: the page and the tray hear why, the file
// keeps what reached it under a true header, the row goes on as a stopped one, and nothing runs on.
TEST(RecordingEnds, EveryReasonEndsTheRecordingThroughTheOneStop) {
  struct Case {
    const char* name;
    std::function<void(audio::FakeDeviceSpec&, Platform&)> setup;
    // Done once the recording runs and its file holds audio.
    std::function<void(Rig&, const std::filesystem::path& wav)> then;
    std::string reason, error;
    bool failure;
    bool file_kept;
  };
  const Case cases[] = {
      {"the microphone lost after one second",
       [](audio::FakeDeviceSpec& mic, Platform&) {
         mic.total_frames = 48000;
         mic.fail_after = "device removed";
       },
       {},
       "microphone_lost",
       "device removed",
       true,
       true},
      // Open but silent in the other sense: no buffer comes any more (a suspended source). It is
      // the microphone lost, not a quiet room.
      {"the microphone that stops delivering after one second",
       [](audio::FakeDeviceSpec& mic, Platform&) { mic.total_frames = 48000; },
       [](Rig& r, const std::filesystem::path&) {
         ASSERT_TRUE(test::eventually([&] { return r.call("recording_current")["ok"]["sizeBytes"] >= 31990; }));
         // The stall is measured from the look that saw the last buffer; short of the limit it goes on.
         r.clock.advance(std::chrono::seconds(1));
         ASSERT_TRUE(r.clock.wait_for_waiters(1));
         r.clock.advance(std::chrono::seconds(9));
         ASSERT_TRUE(r.clock.wait_for_waiters(1));
         EXPECT_EQ(r.names(), std::vector<std::string>{events::kRecordingStarted});
         r.clock.advance(std::chrono::seconds(200));
       },
       "microphone_lost", "the microphone delivered no audio for 10 s", true, true},
      {"the file as large as the format allows",
       [](audio::FakeDeviceSpec&, Platform& p) { p.recording_data_limit = 32000; },  // one second, mono
       [](Rig& r, const std::filesystem::path&) { r.clock.advance(std::chrono::seconds(100)); }, "size_limit", "", true,
       true},
      {"the file deleted while recording",
       {},
       [](Rig& r, const std::filesystem::path& wav) {
         std::filesystem::remove_all(wav.parent_path());
         r.clock.advance(std::chrono::seconds(10));  // the next header update
       },
       "file_lost",
       "",
       true,
       false},
      // Silence counts in the audio that came: four quiet minutes delivered at once.
      {"silence",
       [](audio::FakeDeviceSpec& mic, Platform&) {
         mic.signal = [](uint64_t, uint16_t) { return 0.0; };
         mic.realtime = false;
         mic.buffer_frames = 48000;
         mic.total_frames = 240 * 48000;
       },
       {},
       "silence",
       "",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.setup);
    LogTail log;
    const Json started = r.call("recording_start", {{"captureSystemAudio", false}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"]["recordingId"];
    const auto wav = r.dir / "recordings" / (id + ".wav");
    if (c.then) {
      ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(wav, ec) > 8192 && !ec;
      }));
      c.then(r, wav);
    }

    const Json why = r.wait_event(events::kRecordingInterrupted);
    ASSERT_TRUE(why.is_object()) << "the recording went on";
    EXPECT_EQ(why["id"], id);
    EXPECT_EQ(why["reason"], c.reason);
    const std::string error = c.reason == "file_lost" ? "file deleted while recording: " + wav.string() : c.error;
    EXPECT_EQ(why["error"], error);
    // Only a recording that left a file waits for its consent.
    std::vector<std::string> want = {events::kRecordingStopped, events::kRecordingInterrupted};
    if (c.file_kept) {
      want.push_back(events::kRecordingAwaitingConsent);
      ASSERT_TRUE(r.wait_event(events::kRecordingAwaitingConsent).is_string());
    }
    auto names = r.names();
    std::erase(names, std::string(events::kRecordingStarted));
    std::erase(names, std::string(events::kRecordingSilenceCleared));
    EXPECT_EQ(names, want);
    EXPECT_EQ(r.call("recording_current")["ok"], Json(nullptr));
    EXPECT_EQ(r.call("recording_stop")["err"]["message"], "no active recording");

    auto row = db::recordings::get(r.state->db, id);
    ASSERT_TRUE(row && *row);
    if (c.file_kept) {
      const std::string bytes = read_file(wav);
      ASSERT_GT(bytes.size(), 44u);
      const uint64_t data = bytes.size() - 44;
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(u32(bytes, 40), data);
      EXPECT_EQ(u32(bytes, 4), 36 + data);
      EXPECT_EQ((*row)->state.text(), "awaiting_consent");
      EXPECT_EQ((*row)->audio_size_bytes, int64_t(data));
      // What the file holds (16 kHz mono), not the time the clock says it ran.
      EXPECT_EQ((*row)->duration_seconds, int64_t(data / 32000));
      if (c.reason == "size_limit") {
        EXPECT_EQ(data, 32000u);
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(wav));
      EXPECT_EQ((*row)->state.text(), "failed");
      EXPECT_FALSE((*row)->audio_size_bytes.has_value());
      EXPECT_FALSE((*row)->duration_seconds.has_value());
      EXPECT_TRUE((*row)->error_message.has_value());
      const Json listed = r.call("recording_get", {{"id", id}});
      EXPECT_EQ(listed["ok"]["audioSizeBytes"], Json(nullptr)) << listed.dump();
    }
    while (auto m = r.state->upload_queue->try_recv()) EXPECT_EQ(std::get_if<std::string>(&*m), nullptr);

    const auto status = c.failure ? tray::TrayStatus::Error : tray::TrayStatus::Ready;
    EXPECT_TRUE(r.shell->wait_tray(
        [&](const Json& t) {
          return t["tooltip"] == tray::tooltip(status) && t["menu"][0]["label"] == "Aufnahme starten";
        },
        kDeadline))
        << r.tray_json().dump();

    const auto said = log.named("recording.interrupted");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["level"], c.failure ? "WARN" : "INFO");
    EXPECT_EQ(said[0]["reason"], c.reason);
  }
}

// The list comes from the enum itself (through the name's `switch`), as the parser's does.
TEST(EndReason, EachNameComesBack) {
  using audio::EndReason;
  const auto all = audio::all_end_reasons();
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(all[i]), i);
    EXPECT_EQ(audio::parse_end_reason(audio::end_reason_name(all[i])), all[i]) << audio::end_reason_name(all[i]);
  }
  EXPECT_EQ(all.front(), EndReason::User);
  EXPECT_FALSE(audio::parse_end_reason("constructor").has_value());
}

}  // namespace
}  // namespace quorvel

#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "../audio/slot.h"
#include "../db/recordings.h"
#include "../events.h"
#include "../logging.h"
#include "../platform/services.h"
#include "../runtime.h"
#include "../settings/store.h"
#include "../time.h"
#include "../upload/queue.h"
#include "../utf8.h"

namespace quorvel::commands::recording {
namespace fs = std::filesystem;
using audio::recorder::millis_between;

namespace {

const timeutil::Clock& clock_of(shell::AppHandle& app) {
  auto p = app.state<Platform>();
  return p && p->clock ? *p->clock : timeutil::system_clock();
}

std::shared_ptr<audio::AudioHost> host_of(shell::AppHandle& app) {
  auto p = app.state<Platform>();
  return p ? p->audio : nullptr;
}

platform::FileSystem& recording_files_of(shell::AppHandle& app) {
  auto p = app.state<Platform>();
  return p && p->recording_files ? *p->recording_files : platform::system_files();
}

uint64_t recording_data_limit_of(shell::AppHandle& app) {
  auto p = app.state<Platform>();
  return p && p->recording_data_limit ? p->recording_data_limit : audio::recorder::WavWriter::kMaxDataBytes;
}

// The row's error text for a recording whose file was deleted while it ran; the page shows it.
constexpr const char* kFileLostMessage = "Die Datei der Aufnahme wurde w\u00e4hrend der Aufnahme gel\u00f6scht.";

void emit_id(shell::AppHandle& app, const char* event, const std::string& id) { app.emit(event, Json(id)); }

// A guarded write that found no live row: the recording is gone for the page.
VoidResult found(const Result<bool>& written, const std::string& id) {
  if (!written) return fail(written.error());
  if (!*written) return fail(AppError::internal("recording not found: " + id));
  return {};
}

// Tells page and tray why a recording they did not stop ended; the user's own stop needs no word.
void announce_end(shell::AppHandle& app, const std::string& id, const audio::RecordingEnd& end) {
  const char* reason = audio::end_reason_name(end.reason);
  logging::emit(audio::is_failure(end.reason) ? logging::Level::Warn : logging::Level::Info, kTarget,
                "recording.interrupted", {{"recording_id", id}, {"reason", reason}, {"error", end.error}});
  Json p = Json::object();
  p["id"] = id;
  p["reason"] = reason;
  p["error"] = end.error;
  app.emit(events::kRecordingInterrupted, p);
}

// How long a consented recording stopped from outside the page waits for the page's last word
// about its metadata (it comes within moments while the page runs) before it uploads without it.
constexpr auto kLastWordWait = std::chrono::seconds(10);

// Hands a recording held for the page's last word to the upload; nothing when it was handed on.
VoidResult release_held(PageEdits& pe, const upload::UploadQueue& queue, const std::string& id,
                        std::unique_lock<std::mutex>& edits) {
  if (pe.held.erase(id) == 0) return {};
  pe.changed.notify_all();
  edits.unlock();
  return upload::queue_recording(queue, id);
}

// Uploads each held recording whose last word did not come in time, until stopped. It owns no
// part of the state, so the state's end can stop and join it.
void wait_for_last_words(PageEdits& pe, const timeutil::Clock& clock, const upload::UploadQueue& queue,
                         std::stop_token stop) {
  set_thread_name("last-word");
  std::unique_lock edits(pe.mu);
  while (!stop.stop_requested()) {
    if (pe.held.empty()) {
      pe.changed.wait(edits, stop, [&] { return !pe.held.empty(); });
      continue;
    }
    // Every hold waits as long, so the first due is the next; its word may still come.
    const auto first = std::min_element(pe.held.begin(), pe.held.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string id = first->first;
    const auto when = first->second;
    clock.wait_until(edits, pe.changed, when, stop, [&] { return !pe.held.count(id); });
    if (stop.stop_requested() || !pe.held.count(id) || clock.now_steady() < when) continue;
    logging::info(kTarget, "recording.last_word_missed", {{"recording_id", id}});
    if (auto q = release_held(pe, queue, id, edits); !q)
      logging::warn(kTarget, "recording.queue_failed", {{"recording_id", id}, {"error", q.error()}});
    if (!edits.owns_lock()) edits.lock();
  }
}

// Called with the page's edits locked.
void hold_for_last_word(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& id) {
  auto& pe = *state->page_edits;
  const auto& clock = clock_of(app);
  pe.held[id] = clock.now_steady() + kLastWordWait;
  if (!pe.waiter.joinable())
    pe.waiter = std::jthread([&pe, &clock, queue = state->upload_queue](std::stop_token stop) {
      wait_for_last_words(pe, clock, queue, stop);
    });
  pe.changed.notify_all();
}

// What the row keeps of a recording that ended for a reason.
enum class Kept {
  File,     // the file holds the recording
  Nothing,  // no file is left
};

Kept kept_after(audio::EndReason r) {
  using R = audio::EndReason;
  switch (r) {
    case R::User:
    case R::Silence:
    case R::DiskFull:
    case R::WriteFailed:
    case R::MicrophoneLost:
    case R::SizeLimit: return Kept::File;
    case R::FileLost: return Kept::Nothing;
  }
  return Kept::File;
}

// Stops the active recording; with `expect`, only when it is that recording (absent otherwise).
// `why` is the reason of the caller; an end the recorder reported before it stands.
Result<std::optional<std::string>> stop_impl(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                             const std::string* expect, audio::EndReason why) {
  auto& slot = *state->recording;
  std::lock_guard lk(slot.mu);
  if (!slot.active) {
    if (expect) return std::optional<std::string>();
    return fail(AppError::internal("no active recording"));
  }
  if (expect && slot.active->recorder->id() != *expect) return std::optional<std::string>();
  audio::ActiveRecording active = std::move(*slot.active);
  slot.active.reset();
  auto& rec = *active.recorder;
  const std::string id = rec.id();

  auto stopped = rec.stop(why);
  emit_id(app, events::kRecordingStopped, id);
  if (!stopped) return fail(stopped.error());
  if (stopped->end.reason != audio::EndReason::User) announce_end(app, id, stopped->end);

  const std::string ended = timeutil::rfc3339(timeutil::Instant::from(clock_of(app).now_system()));
  switch (kept_after(stopped->end.reason)) {
    case Kept::File: break;
    case Kept::Nothing: {
      // Nothing to upload or ask consent for; the row says what happened, without a size.
      if (auto f = db::recordings::mark_failed(state->db, id, kFileLostMessage); !f) return fail(f.error());
      std::lock_guard edits(state->page_edits->mu);
      state->page_edits->editing.erase(id);
      return std::optional<std::string>(id);
    }
  }
  // The time the file holds, not the time it ran: a capture that stalled or a disk that refused
  // writes leaves less.
  const auto duration = int64_t(stopped->file_seconds);
  if (auto u = db::recordings::mark_recorded(state->db, id, ended, duration, int64_t(stopped->samples * 2)); !u)
    return fail(u.error());
  // Decided under the page's edits, so that its last word comes after the row's new state.
  std::unique_lock edits(state->page_edits->mu);
  const bool editing = state->page_edits->editing.erase(id) > 0;
  auto row = db::recordings::get(state->db, id);
  if (!row) return fail(row.error());
  const bool consented = *row && db::RecordingRow::consent_confirmed((*row)->metadata_json);
  auto s = db::recordings::set_state(state->db, id,
                                     consented ? db::RecordingState::Recorded : db::RecordingState::AwaitingConsent);
  if (!s) return fail(s.error());
  // Tombstoned while it ran (the sign-out wipe): it stays deleted, nothing is queued or asked. A row
  // that is gone altogether is still announced.
  if (!*s && *row) return std::optional<std::string>(id);
  if (consented && editing) {
    hold_for_last_word(app, state, id);
    return std::optional<std::string>(id);
  }
  edits.unlock();
  if (consented) {
    if (auto q = upload::queue_recording(state->upload_queue, id); !q) return fail(q.error());
  } else {
    emit_id(app, events::kRecordingAwaitingConsent, id);
  }
  return std::optional<std::string>(id);
}

// The one way a recording ends without the user's stop (silence, and whatever the recorder
// reports): only for the recording it is about, and only logged when it fails.
void stop_by_itself(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& id,
                    audio::EndReason why) {
  if (auto r = stop_impl(app, state, &id, why); !r)
    logging::warn(kTarget, "recording.auto_stop.failed", {{"error", r.error()}});
}

}  // namespace

std::optional<std::string> build_metadata(const std::optional<std::string>& mandant,
                                          const std::optional<std::vector<std::string>>& attendees,
                                          const std::optional<std::string>& notes, const std::optional<Json>& consent,
                                          std::optional<uint32_t> expected_speakers) {
  SortedJson o = SortedJson::object();
  if (mandant) {
    std::string t(utf8::trim(*mandant));
    if (!t.empty()) o["mandant"] = t;
  }
  if (attendees) {
    SortedJson list = SortedJson::array();
    for (const auto& a : *attendees) {
      std::string t(utf8::trim(a));
      if (!t.empty()) list.push_back(t);
    }
    if (!list.empty()) o["attendees"] = list;
  }
  if (notes) {
    std::string t(utf8::trim(*notes));
    if (!t.empty()) o["notes"] = t;
  }
  if (expected_speakers && *expected_speakers >= 1 && *expected_speakers <= 99)
    o["expected_speakers"] = *expected_speakers;
  if (consent && consent->is_object()) o["consent"] = SortedJson::parse(consent->dump());
  if (o.empty()) return std::nullopt;
  return json::dump(o);
}

Result<Json> list_input_devices(audio::AudioHost& host) {
  std::string default_name;
  if (auto d = host.default_input_device()) {
    if (auto n = d->name()) default_name = *n;
  }
  auto list = host.input_devices();
  if (!list) return fail(AppError::audio_device_unavailable("input_devices: " + list.error()));
  Json out = Json::array();
  for (const auto& d : *list) {
    auto n = d->name();
    if (!n) return fail(AppError::audio_device_unavailable("device name: " + n.error()));
    Json e = Json::object();
    e["id"] = *n;
    e["name"] = *n;
    e["isDefault"] = !default_name.empty() && *n == default_name;
    out.push_back(std::move(e));
  }
  return out;
}

Result<Json> list_input_devices(shell::AppHandle& app) {
  auto host = host_of(app);
  if (!host) return fail(AppError::audio_device_unavailable("input_devices: no audio host"));
  return list_input_devices(*host);
}

namespace {

// `settings` is read once per start by the caller; without them only an explicit device can start.
Result<std::string> start_with(shell::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions opts,
                               const Result<settings::Settings>& settings) {
  auto& slot = *state->recording;
  const auto& clock = clock_of(app);
  std::shared_ptr<std::atomic<uint64_t>> heard, last_sound;
  std::string id;
  {
    std::lock_guard lk(slot.mu);
    if (slot.active) return fail(AppError::internal("a recording is already active"));
    std::optional<std::string> device = opts.input_device_id;
    if (!device) {
      if (!settings) return fail(settings.error());
      if (settings->default_input_device != "system_default") device = settings->default_input_device;
    }
    id = timeutil::uuid_v7();
    const fs::path path = state->data_dir / "recordings" / (id + ".wav");
    auto host = host_of(app);
    if (!host) return fail(AppError::audio_device_unavailable("no audio host"));
    // Reported on the writer's or the audio layer's thread, which the stop waits for: it runs on
    // its own.
    auto ended = [app = &app, weak = std::weak_ptr<AppState>(state), id](const audio::RecordingEnd& end) {
      Runtime::spawn([app, weak, id, why = end.reason] {
        if (auto s = weak.lock()) stop_by_itself(*app, s, id, why);
      });
    };
    auto rec = audio::recorder::Recorder::start(host, id, path, device, opts.capture_system_audio, clock, ended,
                                                recording_files_of(app), recording_data_limit_of(app));
    if (!rec) return fail(rec.error());
    auto meta = build_metadata(opts.mandant, opts.attendees, std::nullopt, std::nullopt, opts.expected_speakers);
    const std::string start_time = timeutil::rfc3339(timeutil::Instant::from(clock.now_system()));
    if (auto ins = db::recordings::insert(state->db, id, opts.title, utf8::lossy(path.string()), start_time, meta);
        !ins)
      return fail(ins.error());  // the recorder's release ends capture and finishes the file
    heard = (*rec)->heard_ms();
    last_sound = (*rec)->last_sound_ms();
    slot.active.emplace(audio::ActiveRecording{std::move(*rec)});
  }
  emit_id(app, events::kRecordingStarted, id);

  if (!settings) {
    // The recording runs and is stored; only its silence watch is missing.
    logging::warn(kTarget, "recording.settings_reload.failed", {{"recording_id", id}, {"error", settings.error()}});
    return id;
  }
  if (settings->auto_stop_on_silence) {
    SilenceMonitor m;
    m.id = id;
    m.heard_ms = heard;
    m.last_sound_ms = last_sound;
    m.warn_after_ms = uint64_t(std::max<uint32_t>(settings->auto_stop_silence_minutes, 1)) * 60000;
    m.grace_ms = 20000;
    Runtime::spawn([app = &app, m] { silence_monitor(*app, m); });
  }
  return id;
}

}  // namespace

Result<std::string> start_recording(shell::AppHandle& app, const std::shared_ptr<AppState>& state, StartOptions opts) {
  return start_with(app, state, std::move(opts), state->settings->load_all());
}

Result<std::string> stop_recording(shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto r = stop_impl(app, state, nullptr, audio::EndReason::User);
  if (!r) return fail(r.error());
  return **r;
}

Result<std::string> start_with_settings(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                        std::optional<std::string> title, std::optional<std::string> device) {
  const auto s = state->settings->load_all();
  if (!s) return fail(s.error());
  StartOptions o;
  o.title = std::move(title);
  o.input_device_id = std::move(device);
  o.capture_system_audio = s->capture_system_audio;
  return start_with(app, state, std::move(o), s);
}

Result<std::string> toggle(shell::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) return fail(AppError::internal("state not managed"));
  bool active;
  {
    std::lock_guard lk(state->recording->mu);
    active = state->recording->active.has_value();
  }
  if (active) return stop_recording(app, state);
  return start_with_settings(app, state, std::nullopt, std::nullopt);
}

SilenceMonitor::Action SilenceMonitor::check(uint64_t elapsed_ms) {
  const uint64_t last = last_sound_ms->load();
  const uint64_t silent = elapsed_ms > last ? elapsed_ms - last : 0;
  if (silent < warn_after_ms) {
    if (!warned) return Action::None;
    warned = false;
    return Action::Cleared;
  }
  const uint64_t limit = warn_after_ms > UINT64_MAX - grace_ms ? UINT64_MAX : warn_after_ms + grace_ms;
  if (silent < limit) {
    if (warned) return Action::None;
    warned = true;
    return Action::Warn;
  }
  return Action::Stop;
}

void silence_monitor(shell::AppHandle& app, SilenceMonitor m, std::function<void(std::chrono::milliseconds)> sleep) {
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (;;) {
    sleep(std::chrono::milliseconds(2000));
    auto state = app.state<AppState>();
    if (!state) return;
    {
      std::lock_guard lk(state->recording->mu);
      if (!state->recording->active || state->recording->active->recorder->id() != m.id) return;
    }
    switch (m.check(m.heard_ms->load())) {
      case SilenceMonitor::Action::None: break;
      case SilenceMonitor::Action::Cleared: emit_id(app, events::kRecordingSilenceCleared, m.id); break;
      case SilenceMonitor::Action::Warn: {
        if (app.has_main_window()) {
          (void)app.window_show();
          (void)app.window_set_focus();
        }
        Json p = Json::object();
        p["id"] = m.id;
        p["graceSeconds"] = 20;
        app.emit(events::kRecordingSilenceWarning, p);
        break;
      }
      case SilenceMonitor::Action::Stop: {
        emit_id(app, events::kRecordingSilenceCleared, m.id);
        stop_by_itself(app, state, m.id, audio::EndReason::Silence);
        return;
      }
    }
  }
}

namespace {

Json id_object(const std::string& id) {
  Json j = Json::object();
  j["recordingId"] = id;
  return j;
}

Result<Json> keep_recording(const std::shared_ptr<AppState>& state) {
  std::lock_guard lk(state->recording->mu);
  if (state->recording->active) {
    auto& r = *state->recording->active->recorder;
    r.last_sound_ms()->store(r.heard_ms()->load());
  }
  return Json(nullptr);
}

Result<Json> current(const std::shared_ptr<AppState>& state) {
  std::lock_guard lk(state->recording->mu);
  if (!state->recording->active) return Json(nullptr);
  auto s = state->recording->active->snapshot();
  Json j = Json::object();
  j["id"] = s.id;
  j["localPath"] = utf8::lossy(s.path);
  j["elapsedSeconds"] = s.elapsed_seconds;
  j["sizeBytes"] = s.size_bytes;
  return j;
}

// Without `about`, for the running recording. With it, for that recording while it runs, and after
// its stop while nothing has read its metadata yet: held for consent, or for the page's last word
// (`last`), which also hands it to the upload.
VoidResult update_metadata(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                           const std::optional<std::string>& title, const std::optional<std::string>& mandant,
                           const std::optional<std::vector<std::string>>& attendees,
                           const std::optional<std::string>& notes, const std::optional<Json>& consent,
                           std::optional<uint32_t> speakers, const std::optional<std::string>& about, bool last) {
  std::string id;
  std::unique_lock<std::mutex> edits;
  bool running;
  {
    std::lock_guard lk(state->recording->mu);
    running = state->recording->active.has_value();
    if (running) id = state->recording->active->recorder->id();
    if (about) {
      // Taken before the slot is let go: a stop in between decides the row's state first.
      edits = std::unique_lock(state->page_edits->mu);
      running = running && id == *about;
      id = *about;
    }
  }
  if (!running && !about) return {};
  auto& pe = *state->page_edits;
  const bool held = about && pe.held.count(id) > 0;
  if (about && !running && !held) {
    auto row = db::recordings::get(state->db, id);
    if (!row) return fail(row.error());
    if (!*row || !(*row)->state.is(db::RecordingState::AwaitingConsent)) return {};
  }
  std::optional<std::string> t;
  if (title) {
    std::string tt(utf8::trim(*title));
    if (!tt.empty()) t = tt;
  }
  auto meta = build_metadata(mandant, attendees, notes, consent, speakers);
  // A row deleted meanwhile keeps nothing; like any update of a missing row that is no error.
  auto u = db::recordings::update_metadata(state->db, id, t, meta);
  if (!u) return fail(u.error());
  if (auto hook = app.state<MetadataStored>(); *u && hook && hook->told) hook->told();
  if (!about) return {};
  if (running) {
    if (last) pe.editing.erase(id);
    else pe.editing.insert(id);
  } else if (held && last) {
    return release_held(pe, state->upload_queue, id, edits);
  }
  return {};
}

VoidResult confirm_consent(const std::shared_ptr<AppState>& state, const std::string& id, const Json& consent,
                           std::optional<uint32_t> speakers) {
  auto row = db::recordings::get(state->db, id);
  if (!row) return fail(row.error());
  // A tombstone is gone for the page: consent never brings it back.
  if (!*row || (*row)->state.is(db::RecordingState::Deleted))
    return fail(AppError::internal("recording not found: " + id));
  SortedJson obj = SortedJson::object();
  if ((*row)->metadata_json) {
    auto parsed = SortedJson::parse(*(*row)->metadata_json, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) obj = std::move(parsed);
  }
  obj["consent"] = SortedJson::parse(consent.dump());
  if (speakers && *speakers >= 1 && *speakers <= 99) obj["expected_speakers"] = *speakers;
  std::string text;
  try {
    text = json::dump(obj);
  } catch (const std::exception& e) {
    return fail(AppError::internal(std::string("consent encode: ") + e.what()));
  }
  {
    // A file still being written is never handed to the upload worker: for the running recording
    // only the consent is stored, and its stop queues it once the file is complete.
    std::lock_guard lk(state->recording->mu);
    if (state->recording->active && state->recording->active->recorder->id() == id)
      return found(db::recordings::update_metadata(state->db, id, (*row)->title, text), id);
  }
  // Both writes are guarded: a delete that came in since the read wins, and answers as one before it.
  if (auto u = found(db::recordings::update_metadata(state->db, id, (*row)->title, text), id); !u) return u;
  if (auto s = found(db::recordings::set_state(state->db, id, db::RecordingState::Recorded), id); !s) return s;
  return upload::queue_recording(state->upload_queue, id);
}

}  // namespace

void register_commands(Registry& r) {
  r.add("recording_start",
        [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, Args& a, const shell::Reply& reply) {
          StartOptions o;
          o.title = a.opt_string("title");
          o.input_device_id = a.opt_string("inputDeviceId");
          o.capture_system_audio = a.req_bool("captureSystemAudio").value_or(false);
          o.mandant = a.opt_string("mandant");
          o.attendees = a.opt_string_array("attendees");
          o.expected_speakers = a.opt_u32("expectedSpeakers");
          if (refused(a, reply)) return;
          auto id = start_recording(app, state, std::move(o));
          if (!id) return answer(reply, fail(id.error()));
          answer(reply, id_object(*id));
        });
  r.add("recording_stop",
        [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, Args&, const shell::Reply& reply) {
          auto id = stop_recording(app, state);
          if (!id) return answer(reply, fail(id.error()));
          answer(reply, id_object(*id));
        });
  r.add("recording_keep_recording", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&,
                                       const shell::Reply& reply) { answer(reply, keep_recording(state)); });
  r.add("recording_current", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&,
                                const shell::Reply& reply) { answer(reply, current(state)); });
  r.add("recording_update_metadata",
        [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, Args& a, const shell::Reply& reply) {
          auto title = a.opt_string("title");
          auto mandant = a.opt_string("mandant");
          auto attendees = a.opt_string_array("attendees");
          auto notes = a.opt_string("notes");
          auto consent = a.opt_any("consent");
          auto speakers = a.opt_u32("expectedSpeakers");
          auto about = a.opt_string("id");
          auto last = a.opt_bool("final");
          if (refused(a, reply)) return;
          answer_unit(reply, update_metadata(app, state, title, mandant, attendees, notes, consent, speakers, about,
                                             last.value_or(false)));
        });
  r.add("recording_confirm_consent", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args& a,
                                        const shell::Reply& reply) {
    auto id = a.req_string("id");
    // A JSON null is a consent value of its own, not a missing one.
    const auto it = a.raw().is_object() ? a.raw().find("consent") : a.raw().end();
    Json consent = a.raw().is_object() && it != a.raw().end() && it->is_null() ? Json(nullptr)
                                                                               : a.req_any("consent").value_or(Json());
    auto speakers = a.opt_u32("expectedSpeakers");
    if (refused(a, reply)) return;
    answer_unit(reply, confirm_consent(state, *id, consent, speakers));
  });
  r.add_inline("list_input_devices",
               [](shell::AppHandle& app, Args&, const shell::Reply& reply) { answer(reply, list_input_devices(app)); });
}

}  // namespace quorvel::commands::recording

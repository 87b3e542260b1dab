/*
 * Runs one recording's upload as a loop of state check, attempt and failure handling. run reads
 * the row, leaves it or holds it for consent, then attempt encodes the WAV to Ogg if needed,
 * uploads it, stores the remote id and polls until the server reports completed or failed.
 * handle_failure maps each error to a failed mark, a consent hold or a sleep before the next
 * cycle. Database writes that return false mean the row is gone, and the job abandons it and
 * removes any Ogg it made. JobCancels gives each job a stop token that fires on the process's stop
 * or on a per-recording cancel.
 */
#include "upload/job.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <vector>

#include "api/client.h"
#include "db/recordings.h"
#include "events.h"
#include "json.h"
#include "localfiles.h"
#include "logging.h"
#include "shell/shell.h"
#include "upload/encoder.h"
#include "upload/wav_reader.h"

namespace quorvel::upload {
namespace fs = std::filesystem;
using db::RecordingRow;
using db::RecordingState;

namespace {

class ClientUploadApi final : public UploadApi {
 public:
  // Owns its own client; client_upload_api passes a clone.
  explicit ClientUploadApi(api::ApiClient c) : client_(std::move(c)) {}
  Result<api::RecordingEnvelope> upload_recording(const fs::path& file, const std::optional<std::string>& title,
                                                  const std::optional<std::string>& metadata,
                                                  const std::string& key) override {
    return client_.upload_recording(file, title, metadata, key);
  }
  Result<api::RecordingEnvelope> get_recording(const std::string& remote_id) override {
    return client_.get_recording(remote_id);
  }

 private:
  api::ApiClient client_;
};

}  // namespace

std::stop_token JobCancels::enter(const std::string& id, std::stop_token process) {
  auto e = std::make_shared<Entry>();
  // The callback copies the entry's stop_source, and copies share one stop state, so the process's
  // stop also stops the returned token. If the process token is already stopped, the callback runs
  // at once and the token starts out stopped.
  e->follow = std::make_unique<std::stop_callback<std::function<void()>>>(
      process, std::function<void()>([s = e->source]() mutable { s.request_stop(); }));
  std::lock_guard lk(mu_);
  // Replaces any entry under the same id, so cancel reaches only the latest job for it.
  jobs_[id] = e;
  return e->source.get_token();
}

void JobCancels::done(const std::string& id) {
  std::lock_guard lk(mu_);
  // The Entry, and with it the callback on the process token, goes away once the last shared_ptr
  // to it is released.
  jobs_.erase(id);
}

void JobCancels::cancel(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    // The entry is copied under the lock and stopped after the lock is released, so callbacks run
    // by request_stop never run while mu_ is held. An unknown id does nothing.
    if (auto it = jobs_.find(id); it != jobs_.end()) e = it->second;
  }
  if (e) e->source.request_stop();
}

std::shared_ptr<UploadApi> client_upload_api(const api::ApiClient& client) {
  return std::make_shared<ClientUploadApi>(client.clone());
}

namespace worker {
namespace {

void log_info(const char* msg, const std::string& id) { logging::info(kTargetWorker, msg, {{"recording_id", id}}); }

void bring_main_window_forward(shell::AppHandle* app) {
  // With no app or no main window nothing happens; the results of the window calls are ignored.
  if (!app || !app->has_main_window()) return;
  (void)app->window_show();
  (void)app->window_unminimize();
  (void)app->window_set_focus();
}

// What an attempt came to. Abandoned: the row was deleted or vanished under the job. Left: the row
// is in a state that has nothing to send (already completed, given up on, still recording, or
// waiting for the consent step), and the job leaves it as it is.
struct Outcome {
  // Done comes only from poll. Stopped means the stop token fired while the row still exists.
  enum class Kind { Done, Failed, Abandoned, Left, Stopped } kind;
  std::optional<AppError> error;
  static Outcome done() { return {Kind::Done, std::nullopt}; }
  static Outcome failed(AppError e) { return {Kind::Failed, std::move(e)}; }
  static Outcome abandoned() { return {Kind::Abandoned, std::nullopt}; }
  static Outcome left() { return {Kind::Left, std::nullopt}; }
  static Outcome stopped() { return {Kind::Stopped, std::nullopt}; }
};

// The state check before the consent test: a row to leave may not be turned into
// "awaiting_consent". A state text this build does not know goes on, and the attempt fails it.
enum class StateCheck { Abandon, Leave, Go };

StateCheck check_state(const db::StoredState& state) {
  // An unknown state text goes on to attempt, which fails it as terminal.
  if (!state.known()) return StateCheck::Go;
  switch (*state.known()) {
    case RecordingState::Deleted: return StateCheck::Abandon;
    // A failed row keeps the reason it was given; a retry sets it back before it queues it.
    case RecordingState::Completed:
    case RecordingState::Failed:
    case RecordingState::Recording: return StateCheck::Leave;
    case RecordingState::Recorded:
    case RecordingState::AwaitingConsent:
    case RecordingState::Encoding:
    case RecordingState::Uploading:
    case RecordingState::Uploaded:
    case RecordingState::Processing: break;
  }
  return StateCheck::Go;
}

class Job {
 public:
  Job(const UploadContext& ctx, std::string id)
      : ctx_(ctx),
        id_(std::move(id)),
        clock_(*ctx.clock),
        started_(clock_.now_steady()),
        stop_(ctx.cancels ? ctx.cancels->enter(id_, ctx.stop) : ctx.stop) {}
  ~Job() {
    // Removes the cancel entry, so a later cancel of this id has no effect.
    if (ctx_.cancels) ctx_.cancels->done(id_);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void run() {
    for (;;) {
      // State check.
      auto row = db::recordings::get(ctx_.db, id_);
      if (!row) {
        // A failed read is only logged; the attempt then reads again and fails with its own error.
        logging::warn(kTargetWorker, "upload.state_check_failed", {{"recording_id", id_}, {"error", row.error()}});
      } else if (!*row) {
        return abandon();
      } else if (const StateCheck c = check_state((*row)->state); c == StateCheck::Abandon) {
        return abandon();
      } else if (c == StateCheck::Leave) {
        leave((*row)->state.text());
        return;
      } else if (!RecordingRow::consent_confirmed((*row)->metadata_json)) {
        if (!(*row)->state.is(RecordingState::AwaitingConsent)) {
          auto w = db::recordings::set_state(ctx_.db, id_, RecordingState::AwaitingConsent);
          if (w && !*w) return abandon();
          emit_if_app(ctx_.app, events::kRecordingAwaitingConsent, id_);
          bring_main_window_forward(ctx_.app);
        }
        log_info("upload.held_awaiting_consent", id_);
        return;
      }

      Outcome out = attempt();
      switch (out.kind) {
        case Outcome::Kind::Done:
          log_info("upload.complete", id_);
          (void)db::recordings::set_retry_reason(ctx_.db, id_, std::nullopt);
          emit_if_app(ctx_.app, events::kRecordingProcessed, id_);
          return;
        case Outcome::Kind::Abandoned: return abandon();
        case Outcome::Kind::Left:
        case Outcome::Kind::Stopped: return;
        case Outcome::Kind::Failed: break;
      }
      // A Failed outcome always carries its error.
      const AppError& err = *out.error;
      logging::warn(kTargetWorker, "upload.attempt_failed",
                    {{"recording_id", id_}, {"attempt", attempt_}, {"error", err}});
      if (!handle_failure(err)) return;
    }
  }

 private:
  // The outcome table; true when a new cycle follows.
  bool handle_failure(const AppError& err) {
    using K = AppError::Kind;
    // The order of checks matters: terminal and authentication errors end the job before the
    // budget is looked at, and the budget ends it before any retry.
    if (err.kind() == K::Terminal) {
      mark_failed(err.text(), true);
      return false;
    }
    if (err.kind() == K::NotAuthenticated) {
      auto row = db::recordings::get(ctx_.db, id_);
      // With a remote id the audio already reached the server, so the row is not marked failed and
      // is left for a later reconcile.
      if (row && *row && (*row)->remote_id) {
        log_info("upload.auth_expired_after_upload; will reconcile later", id_);
        return false;
      }
      mark_failed("auth_expired", true);
      return false;
    }
    // started_ is taken when the Job is built, so the budget covers every cycle; a retryable error
    // past it still marks the row failed.
    if (clock_.now_steady() - started_ >= kRetryBudget) {
      mark_failed("retry budget exhausted", true);
      return false;
    }
    if (err.kind() == K::ApiError && err.http_status() == 404) {
      // Marks the row failed with no failed event; the log line is written only when the row still
      // existed.
      if (mark_failed(kRemoteGoneText, false)) log_info("upload.remote_gone; reconciled without tray error", id_);
      return false;
    }
    if (err.kind() == K::ApiError && err.server_code() == "CONSENT_REQUIRED") {
      auto w = db::recordings::set_state(ctx_.db, id_, RecordingState::AwaitingConsent);
      // The row waits for consent and is not retried; a deleted row is abandoned instead.
      if (w && !*w) {
        abandon();
        return false;
      }
      emit_if_app(ctx_.app, events::kRecordingAwaitingConsent, id_);
      bring_main_window_forward(ctx_.app);
      return false;
    }
    // A proxy's refusal: the server saw nothing, so the upload goes again once the proxy lets it through.
    if (err.kind() == K::ProxyRefused) return retry_later(err, backoff_for(attempt_));
    const auto status = err.http_status();
    // "Too Many Requests" is a wait, not a refusal of the recording.
    const bool busy = err.kind() == K::ApiError && (status == 429 || status == 503);
    // Any other 4xx fails the row with its displayed text. 5xx other than 503, and errors without
    // a status, fall through to a retry.
    if (err.kind() == K::ApiError && status && *status >= 400 && *status <= 499 && !busy) {
      mark_failed(err.display(), true);
      return false;
    }

    // A 429 or 503 with Retry-After waits the server's time, clamped; anything else uses the
    // backoff, such as 120 s after attempt 2.
    return retry_later(err, busy && err.retry_after() ? server_wait(*err.retry_after()) : backoff_for(attempt_));
  }

  // The row and the tray say why until the upload goes through; a deletion ends the wait at once.
  bool retry_later(const AppError& err, std::chrono::seconds wait) {
    const std::string reason = retry_reason(err);
    auto w = db::recordings::set_retry_reason(ctx_.db, id_, reason);
    // The event is sent only when the write found the row and the reason differs from the last one
    // announced, so repeated failures with the same reason are not announced again.
    if (w && *w && shown_reason_ != reason) {
      shown_reason_ = reason;
      if (ctx_.app) ctx_.app->emit(events::kRecordingRetrying, Json{{"id", id_}, {"reason", reason}});
    }
    // sleep_for returns false when stopped. A deleted row is then abandoned; otherwise the row is
    // left as it is.
    if (!clock_.sleep_for(wait, stop_)) {
      if (gone()) abandon();
      return false;
    }
    // attempt_ stops at its maximum instead of wrapping to 0, which would restart the backoff.
    if (attempt_ != std::numeric_limits<uint32_t>::max()) ++attempt_;
    return true;
  }

  // Marks the row failed; false when the row was deleted meanwhile (the job is then abandoned).
  // A failed write still sends the event.
  bool mark_failed(const std::string& text, bool emit_failed) {
    auto w = db::recordings::mark_failed(ctx_.db, id_, text);
    // A failed write does not abandon; the event below is still sent.
    if (w && !*w) {
      abandon();
      return false;
    }
    if (emit_failed) emit_if_app(ctx_.app, events::kRecordingFailed, id_);
    return true;
  }

  Outcome leave(const std::string& state) {
    logging::info(kTargetWorker, "upload.left_as_is", {{"recording_id", id_}, {"state", state}});
    return Outcome::left();
  }

  void abandon() {
    log_info("upload.abandoned_deleted", id_);
    // Clears the reason shown in the tray, only if this job announced one.
    if (shown_reason_ && ctx_.app) ctx_.app->emit(events::kRecordingRetrying, Json{{"id", id_}, {"reason", nullptr}});
    shown_reason_.reset();
    // Removes only an Ogg this job started to make; a removal error is ignored.
    if (made_ogg_) {
      std::error_code ec;
      fs::remove(*made_ogg_, ec);
    }
  }

  // The row still exists and is no tombstone. A failed read cannot tell; the guarded writes
  // still protect the row.
  bool gone() {
    auto row = db::recordings::get(ctx_.db, id_);
    // A failed read counts as not gone.
    return row && (!*row || (*row)->state.is(RecordingState::Deleted));
  }

  fs::path wav_of(const RecordingRow& row) const { return db::recordings::wav_file(ctx_.db, row.local_path); }

  Result<fs::path> encode(const RecordingRow& row) {
    // Set before encoding, so an abandon also removes a partly written file.
    made_ogg_ = localfiles::ogg_copy_of(wav_of(row));
    return encode_blocking(ctx_, wav_of(row));
  }

  // A write that must find the live row: error, abandoned, or go on.
  static std::optional<Outcome> check_write(const Result<bool>& w) {
    // Example: a write error becomes Failed, false (no live row) becomes Abandoned, true returns
    // nothing and the attempt goes on.
    if (!w) return Outcome::failed(w.error());
    if (!*w) return Outcome::abandoned();
    return std::nullopt;
  }

  Outcome attempt() {
    auto read = db::recordings::get(ctx_.db, id_);
    if (!read) return Outcome::failed(read.error());
    // A row missing here becomes an internal error and goes through handle_failure, not the
    // abandon path.
    if (!*read) return Outcome::failed(AppError::internal(fmt::format("recording not found: {}", id_)));
    const RecordingRow row = std::move(**read);
    const std::optional<RecordingState> state = row.state.known();
    if (!state)
      return Outcome::failed(AppError::terminal(fmt::format("unexpected state {} for upload", row.state.text())));

    // Without its audio nothing can be sent, now or later.
    const bool sends = *state == RecordingState::Recorded || *state == RecordingState::Encoding ||
                       *state == RecordingState::Uploading || *state == RecordingState::Uploaded ||
                       *state == RecordingState::Processing;
    // Checked only without a remote id; once the server has the recording the local audio is not
    // needed. audio_present accepts the WAV or a complete Ogg copy.
    if (sends && !row.remote_id && !audio_present(wav_of(row)))
      return Outcome::failed(AppError::terminal(kAudioGoneText));

    fs::path to_send;
    switch (*state) {
      case RecordingState::Recorded:
      case RecordingState::Encoding: {
        // A Recorded row is switched to Encoding with a live-row check; an Encoding row, resumed,
        // only checks that it still exists.
        if (*state == RecordingState::Recorded) {
          if (auto o = check_write(db::recordings::set_state(ctx_.db, id_, RecordingState::Encoding))) return *o;
        } else if (gone()) {
          return Outcome::abandoned();
        }
        auto out = encode(row);
        if (!out) return Outcome::failed(out.error());
        to_send = *out;
        break;
      }
      case RecordingState::Uploading:
      case RecordingState::Uploaded:
      case RecordingState::Processing:
        // Resumed after the program ended: send the Ogg copy, made again unless it is whole.
        if (!row.remote_id) {
          to_send = localfiles::ogg_copy_of(wav_of(row));
          // A missing or incomplete copy is encoded again.
          if (!ogg_stream_complete(to_send)) {
            if (gone()) return Outcome::abandoned();
            auto out = encode(row);
            if (!out) return Outcome::failed(out.error());
            to_send = *out;
          }
        }
        break;
      case RecordingState::Deleted: return Outcome::abandoned();
      case RecordingState::Completed:
      case RecordingState::Failed:
      case RecordingState::Recording:
      case RecordingState::AwaitingConsent: return leave(row.state.text());
    }
    // Checked after any encoding and before the network.
    if (stop_.stop_requested()) return Outcome::stopped();

    if (row.remote_id) return poll(*row.remote_id, row);

    // The remote id is stored before the row becomes Uploaded, so a job resumed after that point
    // polls instead of uploading again.
    if (auto o = check_write(db::recordings::set_state(ctx_.db, id_, RecordingState::Uploading))) return *o;
    const auto metadata = upload_metadata(wav_of(row), row.metadata_json);
    // The recording id is passed as the key argument.
    auto up = ctx_.api->upload_recording(to_send, row.title, metadata, id_);
    if (!up) return Outcome::failed(up.error());
    const std::string remote_id = up->recording.id;
    if (auto o = check_write(db::recordings::set_remote_id(ctx_.db, id_, remote_id))) return *o;
    (void)db::recordings::set_retry_reason(ctx_.db, id_, std::nullopt);  // it went through
    if (auto o = check_write(db::recordings::set_state(ctx_.db, id_, RecordingState::Uploaded))) return *o;
    emit_if_app(ctx_.app, events::kRecordingUploaded, id_);
    return poll(remote_id, row);
  }

  Outcome poll(const std::string& remote_id, const RecordingRow& row) {
    // The deadline starts at each call to poll, so every cycle has its own kProcessingDeadline.
    if (auto o = check_write(db::recordings::set_state(ctx_.db, id_, RecordingState::Processing))) return *o;
    const auto deadline = clock_.now_steady() + kProcessingDeadline;
    for (;;) {
      auto env = ctx_.api->get_recording(remote_id);
      if (!env) return Outcome::failed(env.error());
      const api::RecordingResource& res = env->recording;
      if (res.state == "completed") {
        if (auto o = check_write(db::recordings::set_state(ctx_.db, id_, RecordingState::Completed))) return *o;
        // Local files are removed only after Completed is written.
        if (ctx_.auto_delete_local_after_upload) localfiles::remove_recording_files(wav_of(row).string());
        return Outcome::done();
      }
      if (res.state == "failed")
        return Outcome::failed(AppError::terminal(res.error_message.value_or("core api reported failed")));
      // The timeout is an API error with no status, so handle_failure retries it while the budget
      // lasts.
      if (clock_.now_steady() >= deadline) return Outcome::failed(AppError::api("processing timeout"));
      // A stop during the pause abandons a deleted row and otherwise ends with Stopped.
      if (!clock_.sleep_for(kPollPause, stop_)) return gone() ? Outcome::abandoned() : Outcome::stopped();
      if (gone()) return Outcome::abandoned();
    }
  }

  // A reference: the UploadContext must outlive the Job.
  const UploadContext& ctx_;
  const std::string id_;
  const timeutil::Clock& clock_;
  const timeutil::SteadyTime started_;
  const std::stop_token stop_;  // the process's stop, or this recording's deletion
  // Indexes backoff_for; it grows by one after each retry sleep.
  uint32_t attempt_ = 0;
  std::optional<std::string> shown_reason_;  // the retry's reason last announced
  // The Ogg path set by encode; abandon removes it.
  std::optional<fs::path> made_ogg_;
};

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, no reflection, initial value and final xor 0.
uint32_t ogg_crc(const unsigned char* p, size_t n, uint32_t crc) {
  // Built once: each entry is the byte shifted into the top 8 bits and run through eight rounds of
  // the polynomial.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  // Bytes are fed in the high end of the register, with no reflection.
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

}  // namespace

std::chrono::seconds server_wait(std::chrono::seconds retry_after) {
  // A Retry-After outside [kMinServerWait, kMaxServerWait] is moved to the nearer bound.
  return std::clamp(retry_after, kMinServerWait, kMaxServerWait);
}

std::chrono::seconds backoff_for(uint32_t attempt) {
  static constexpr std::chrono::seconds steps[] = {std::chrono::seconds(5), std::chrono::seconds(30),
                                                   std::chrono::seconds(120), std::chrono::seconds(300)};
  // Attempts 0 to 3 wait 5, 30, 120 and 300 s; every later attempt waits 600 s.
  return attempt < 4 ? steps[attempt] : std::chrono::seconds(600);
}

void process_recording(const UploadContext& ctx, const std::string& recording_id) { Job(ctx, recording_id).run(); }

bool audio_present(const fs::path& wav) {
  std::error_code ec;
  // An empty path skips the WAV check; a complete Ogg copy counts even when the WAV is gone.
  return (!wav.empty() && fs::is_regular_file(wav, ec)) || ogg_stream_complete(localfiles::ogg_copy_of(wav));
}

std::string retry_reason(const AppError& err) {
  // A proxy's refusal is worded where it is decided; the page shows that text too.
  if (err.kind() == AppError::Kind::ProxyRefused) return err.text();
  return "Das Hochladen ist fehlgeschlagen und wird wiederholt: " + err.display();
}

Result<fs::path> encode_blocking(const UploadContext& ctx, const fs::path& wav) {
  try {
    // An encoder set in the context replaces the library call. Exceptions from either are turned
    // into internal errors and never leave this function.
    if (ctx.encode) return ctx.encode(wav, ctx.stop);
    return encoder::encode_wav_to_ogg_opus(wav, ctx.stop);
  } catch (const std::exception& e) {
    return fail(AppError::internal(fmt::format("encode task join: {}", e.what())));
  } catch (...) {
    return fail(AppError::internal("encode task join: task panicked"));
  }
}

void emit_if_app(shell::AppHandle* app, const std::string& event, const std::string& recording_id) {
  if (app) app->emit(event, Json(recording_id));
}

std::optional<std::string> upload_metadata(const fs::path& wav, const std::optional<std::string>& metadata_json) {
  auto spec = wav::read_header(wav);
  // An unreadable header or fewer than two channels returns the metadata unchanged.
  if (!spec || spec->channels < 2) return metadata_json;
  SortedJson obj = SortedJson::object();
  if (metadata_json) {
    SortedJson parsed = SortedJson::parse(*metadata_json, nullptr, false);
    if (!parsed.is_discarded()) {
      // Valid JSON that is not an object is returned unchanged. Text that does not parse is
      // dropped, and the result holds only the new key.
      if (!parsed.is_object()) return metadata_json;
      obj = std::move(parsed);
    }
  }
  // A stereo recording's metadata always gains audio_layout, replacing any value it had under that
  // key.
  obj["audio_layout"] = "mic_system";
  return json::dump(obj);
}

bool ogg_stream_complete(const fs::path& file) {
  // True only if every page is whole, has version 0 and a matching CRC, there is at least one page
  // and the last page has the end-of-stream flag. A truncated file or trailing bytes give false.
  if (file.empty() || !file.has_stem()) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bool any = false;
  unsigned char last_flags = 0;
  std::vector<unsigned char> page;
  for (;;) {
    unsigned char head[27];
    in.read(reinterpret_cast<char*>(head), 27);
    // A clean end of file between pages ends the scan.
    if (in.gcount() == 0 && in.eof()) break;
    // Each page starts with a 27-byte header: the "OggS" pattern, version byte 0, and the segment
    // count in byte 26.
    if (in.gcount() != 27 || std::memcmp(head, "OggS", 4) != 0 || head[4] != 0) return false;
    const size_t nseg = head[26];
    page.assign(head, head + 27);
    page.resize(27 + nseg);
    in.read(reinterpret_cast<char*>(page.data() + 27), static_cast<std::streamsize>(nseg));
    if (static_cast<size_t>(in.gcount()) != nseg) return false;
    size_t body = 0;
    // The body length is the sum of the lacing values: 255, 255 and 10 give 520 bytes.
    for (size_t i = 0; i < nseg; ++i) body += page[27 + i];
    page.resize(27 + nseg + body);
    in.read(reinterpret_cast<char*>(page.data() + 27 + nseg), static_cast<std::streamsize>(body));
    if (static_cast<size_t>(in.gcount()) != body) return false;
    const uint32_t stored =
        uint32_t(page[22]) | uint32_t(page[23]) << 8 | uint32_t(page[24]) << 16 | uint32_t(page[25]) << 24;
    // The CRC field is zeroed before the check, since the checksum covers the page with that field
    // set to 0.
    page[22] = page[23] = page[24] = page[25] = 0;
    if (ogg_crc(page.data(), page.size(), 0) != stored) return false;
    any = true;
    last_flags = head[5];
  }
  // 0x04 in the header flags marks the end of the stream.
  return any && (last_flags & 0x04);
}

}  // namespace worker
}  // namespace quorvel::upload

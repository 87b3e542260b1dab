// The upload job of one recording: encode the WAV file to Ogg Opus, upload it once under the local
// id as idempotency key, follow the server until it reports the recording processed, retry with
// back-off for up to 24 hours, and give the row its final state with the events for page and tray.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "../api/records.h"
#include "../db/pool.h"
#include "../error.h"
#include "../time.h"
#include "queue.h"

namespace quorvel::api {
class ApiClient;
}
namespace quorvel::shell {
class AppHandle;
}

namespace quorvel::upload {

inline constexpr const char* kTargetWorker = "quorvel_desktop_lib::upload::worker";
// The failure text of a recording the server answered 404 for: it no longer holds it.
inline constexpr const char* kRemoteGoneText = "Aufnahme ist auf dem Server nicht mehr vorhanden";
// The failure text of a recording not yet on the server whose audio is gone: nothing can be sent.
inline constexpr const char* kAudioGoneText =
    "Die Audiodatei dieser Aufnahme ist nicht mehr vorhanden. Sie kann nicht hochgeladen, nur gel\u00f6scht werden.";

// What the job asks of the server; the real one sends through the worker's ApiClient copy.
class UploadApi {
 public:
  virtual ~UploadApi() = default;
  virtual Result<api::RecordingEnvelope> upload_recording(const std::filesystem::path& file,
                                                          const std::optional<std::string>& title,
                                                          const std::optional<std::string>& metadata,
                                                          const std::string& idempotency_key) = 0;
  virtual Result<api::RecordingEnvelope> get_recording(const std::string& remote_id) = 0;
};
std::shared_ptr<UploadApi> client_upload_api(const api::ApiClient& client);

using EncodeFn = std::function<Result<std::filesystem::path>(const std::filesystem::path& wav, std::stop_token)>;

// Shared by the worker and every job; copies share every handle.
struct UploadContext {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<UploadApi> api;
  shell::AppHandle* app = nullptr;  // none: no events, no window
  bool auto_delete_local_after_upload = true;
  const timeutil::Clock* clock = &timeutil::system_clock();
  EncodeFn encode;       // empty: the Ogg Opus encoder
  std::stop_token stop;  // process stop (tests): a stopped job writes nothing more
  // Where a deletion asks a recording's job to end at once; none: only the process stop ends it.
  std::shared_ptr<JobCancels> cancels;
};

namespace worker {

// Back-off before the next cycle after failure number `attempt` (0-based).
std::chrono::seconds backoff_for(uint32_t attempt);
inline constexpr std::chrono::seconds kRetryBudget{86'400};
inline constexpr std::chrono::seconds kPollPause{5};
inline constexpr std::chrono::seconds kProcessingDeadline{3'600};
// The wait before the next cycle after a 429, or a 503, whose answer named one with Retry-After:
// never sooner than the shortest back-off, so "0" cannot make the job hammer the server, and at
// most an hour, so an absurd value (days, a date years ahead) cannot park the upload for the whole
// retry budget. Without a usable Retry-After the usual back-off applies.
inline constexpr std::chrono::seconds kMinServerWait{5};
inline constexpr std::chrono::seconds kMaxServerWait{3'600};
std::chrono::seconds server_wait(std::chrono::seconds retry_after);

// Whether a recording still has audio to send: its WAV file, or a whole Ogg copy made of it.
bool audio_present(const std::filesystem::path& wav);

// The German text a row on the upload road shows while its upload is retried after `err`.
std::string retry_reason(const AppError& err);

// Runs the whole job; reports only through the row, the events and the log.
void process_recording(const UploadContext& ctx, const std::string& recording_id);

// Runs the encoder on the calling job's thread; a thrown exception becomes Internal
// "encode task join: {}".
Result<std::filesystem::path> encode_blocking(const UploadContext& ctx, const std::filesystem::path& wav);

// Emits `event` with the id as a JSON string; nothing without an application handle.
void emit_if_app(shell::AppHandle* app, const std::string& event, const std::string& recording_id);

// The metadata text sent with the upload: "audio_layout":"mic_system" added for WAV files with two
// or more channels, otherwise the stored text unchanged.
std::optional<std::string> upload_metadata(const std::filesystem::path& wav,
                                           const std::optional<std::string>& metadata_json);

// True when the file is a whole Ogg stream: pages back to back up to the end, the last one ending
// the stream.
bool ogg_stream_complete(const std::filesystem::path& file);

}  // namespace worker
}  // namespace quorvel::upload

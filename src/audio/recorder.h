// One recording's capture pipeline: the microphone thread "quorvel-audio", the optional
// system-audio source, and the writer task that turns their chunks into the 16 kHz WAV file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../error.h"
#include "../time.h"
#include "channels.h"
#include "end_reason.h"
#include "host.h"
#include "system_audio.h"
#include "wav.h"

namespace quorvel::audio::recorder {

inline constexpr const char* kTarget = "quorvel_desktop_lib::audio::recorder";
inline constexpr size_t kBacklogLimit = 160000;

using SteadyTime = std::chrono::steady_clock::time_point;
using Counter = std::shared_ptr<std::atomic<uint64_t>>;

// Whole milliseconds from `from` to `to` (0 when `to` is earlier).
uint64_t millis_between(SteadyTime from, SteadyTime to);

struct WriterInputs {
  std::filesystem::path path;
  SteadyTime started;
  std::shared_ptr<ChunkInbox> inbox;
  Counter samples_written;
  Counter last_sound_ms;
  bool has_system = false;
  uint32_t mic_rate = 48000;
  uint16_t mic_channels = 1;
  const timeutil::Clock* clock = &timeutil::system_clock();
  uint64_t max_data_bytes = WavWriter::kMaxDataBytes;
  platform::FileSystem* files = &platform::system_files();
  // Milliseconds of microphone audio taken so far: the time silence is counted in, so a microphone
  // that delivers nothing adds none (`last_sound_ms` is on the same scale).
  Counter heard_ms = std::make_shared<std::atomic<uint64_t>>(0);
};

// How the writer task ended: at the end-of-stream marker, or by itself with its reason.
struct WriterEnd {
  uint64_t samples = 0;  // in the file, all channels counted
  std::optional<RecordingEnd> ended;
};

// Runs until the end-of-stream marker or the closing of the microphone side. It ends by itself when
// a write or a sync fails or audio found no room in the inbox (the file keeps what reached it, under a header that
// describes exactly that, and `samples_written` is left at those samples), when the file is as large as the WAV format
// allows, and when the file was deleted while it was written (seen at each header update and at the end).
WriterEnd writer_task(WriterInputs in);

// The first end reported for one recording; it stands, whoever reports later.
class EndLatch {
 public:
  explicit EndLatch(EndReported report) : report_(std::move(report)) {}
  // Keeps and reports `e` when no end came before it.
  void report(const RecordingEnd& e);
  // Keeps `e` when no end came before it, without reporting it: the stop that asks is running.
  // Answers the end that stands.
  RecordingEnd settle(const RecordingEnd& e);

 private:
  std::mutex mu_;
  std::optional<RecordingEnd> end_;
  EndReported report_;
};

struct MicFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// A stream that delivers no buffer at all for this long has stopped (a quiet one still delivers);
// the microphone thread looks this often, on the recording's clock.
inline constexpr auto kMicStallLimit = std::chrono::seconds(10);
inline constexpr auto kMicStallCheck = std::chrono::milliseconds(200);

// Body of "quorvel-audio": opens the device, reports once, captures until stopped.
// A stream that ends, cannot start or stalls reports the microphone lost through `ends`.
void microphone_thread(std::shared_ptr<AudioHost> host, std::optional<std::string> device_name,
                       std::unique_ptr<MicSender> chunks, std::promise<Result<MicFormat>> report,
                       std::shared_ptr<StopChannel> stop, std::shared_ptr<EndLatch> ends,
                       const timeutil::Clock& clock = timeutil::system_clock());

// Data callbacks: down-mix one interleaved buffer and offer it to the writer without waiting.
// `buf` is the callback's own buffer: it is refilled and sent, and comes back as a spare.
void mic_data_callback_f32(const MicSender& s, uint16_t channels, const float* data, size_t n, SampleChunk& buf);
void mic_data_callback_i16(const MicSender& s, uint16_t channels, const int16_t* data, size_t n, SampleChunk& buf);
void mic_error_callback(EndLatch& ends, StreamFault fault, const std::string& error);

class Recorder {
 public:
  static Result<std::unique_ptr<Recorder>> start(std::shared_ptr<AudioHost> host, std::string id,
                                                 std::filesystem::path path, std::optional<std::string> device_name,
                                                 bool capture_system_audio,
                                                 const timeutil::Clock& clock = timeutil::system_clock(),
                                                 EndReported on_end = {},
                                                 platform::FileSystem& files = platform::system_files(),
                                                 uint64_t max_data_bytes = WavWriter::kMaxDataBytes);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // A recorder released without stop ends its capture and lets the writer finish the file.
  ~Recorder();

  struct Stopped {
    uint64_t samples = 0;       // in the file, all channels counted
    uint64_t file_seconds = 0;  // what the file holds, in whole seconds
    // The first end reported; `why` when the stop came first.
    RecordingEnd end;
  };
  // Ends capture and waits for the writer. Fails only when there is no writer result at all.
  Result<Stopped> stop(EndReason why = EndReason::User);

  const std::string& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  SteadyTime started() const { return started_; }
  const Counter& samples_written() const { return samples_written_; }
  const Counter& last_sound_ms() const { return last_sound_ms_; }
  const Counter& heard_ms() const { return heard_ms_; }
  const timeutil::Clock& clock() const { return *clock_; }

 private:
  Recorder() = default;
  std::optional<StopSender> stop_;
  std::string id_;
  std::filesystem::path path_;
  SteadyTime started_;
  Counter samples_written_, last_sound_ms_, heard_ms_;
  std::optional<MicSender> chunk_sender_;
  std::optional<std::thread> mic_thread_;
  std::optional<std::future<WriterEnd>> writer_;
  std::shared_ptr<EndLatch> ends_;
  uint16_t channels_ = 1;
  std::optional<system_audio::SystemAudioSource> system_;
  const timeutil::Clock* clock_ = &timeutil::system_clock();
};

}  // namespace quorvel::audio::recorder

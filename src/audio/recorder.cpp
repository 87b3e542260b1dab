#include "recorder.h"

#include <cerrno>
#include <deque>
#include <utility>

#include "../logging.h"
#include "../runtime.h"
#include "dsp.h"
#include "sync_thread.h"

namespace quorvel::audio::recorder {
namespace fs = std::filesystem;

uint64_t millis_between(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

namespace {

// Marks the writer's side gone on every way out, so capture callbacks see a closed channel.
struct ReceiverGuard {
  ChunkInbox& in;
  ~ReceiverGuard() { in.close_receiver(); }
};

void offer(const MicSender& s, SampleChunk& c) {
  const ChunkInbox::Offer o = s.inbox().offer_mic_reusing(c);
  if (o == ChunkInbox::Offer::Full || (o == ChunkInbox::Offer::Closed && s.inbox().first_drop_after_close(false)))
    logging::warn(kTarget, "audio.frame.dropped");
}

}  // namespace

void EndLatch::report(const RecordingEnd& e) {
  {
    std::lock_guard lk(mu_);
    if (end_) return;
    end_ = e;
  }
  if (!report_) return;
  try {
    report_(e);
  } catch (const std::exception& x) {
    logging::warn(kTarget, "audio.recording.end_report.failed", {{"error", std::string(x.what())}});
  }
}

RecordingEnd EndLatch::settle(const RecordingEnd& e) {
  std::lock_guard lk(mu_);
  if (!end_) end_ = e;
  return *end_;
}

WriterEnd writer_task(WriterInputs in) {
  ReceiverGuard guard{*in.inbox};
  auto out = BufWriter::create(in.path, *in.files);
  if (!out) return {0, write_failure(out.error())};
  const uint16_t channels = in.has_system ? 2 : 1;
  auto wav = WavWriter::create(std::move(*out), channels, in.max_data_bytes);
  if (!wav) return {0, write_failure(AppError::io("WavWriter: " + wav.error()))};

  LinearResampler resampler = LinearResampler::to_16k(in.mic_rate);
  SilenceDetector detector(16000);
  std::deque<int16_t> backlog;
  uint64_t samples = 0;
  auto last_update = in.clock->now_steady();
  SampleChunk resampled, mixed, frames;
  // The periodic syncs never hold up the draining of the inbox, however slow the disk: while one
  // runs, the next due waits for it. Declared after the file, so it ends first.
  SyncThread syncs([&w = *wav] { return w.sync(); });
  // The file keeps what reached it; the header and the counter say exactly that much.
  auto ended_by = [&](AppError e) -> WriterEnd {
    syncs.wait();
    wav->finish_as_is();
    const uint64_t kept = wav->described_bytes() / 2;
    in.samples_written->store(kept);
    return {kept, write_failure(e)};
  };
  // Nothing written from now on reaches a file anyone can open.
  auto lost = [&]() -> WriterEnd {
    logging::warn(kTarget, "audio.writer.file_lost", {{"path", in.path.string()}});
    return {samples, RecordingEnd{EndReason::FileLost, "file deleted while recording: " + in.path.string()}};
  };
  // A header update or the end that fails because the file or its folder was deleted is the loss.
  auto failed = [&](const char* what, int err) -> WriterEnd {
    if (!wav->linked()) return lost();
    return ended_by(AppError::from_io(what, err));
  };

  logging::debug(kTarget, "audio.writer.started",
                 {{"src_sample_rate", uint64_t(in.mic_rate)},
                  {"src_channels", uint64_t(in.mic_channels)},
                  {"mixing", in.has_system},
                  {"path", in.path.string()}});

  // Ends the file: the last header and its sync are done before the writer answers.
  auto finish = [&]() -> std::optional<WriterEnd> {
    if (const int e = syncs.wait()) return failed("flush: ", e);
    if (!wav->finalize()) return failed("finalize: ", errno);
    if (!wav->linked()) return lost();
    return std::nullopt;
  };

  ChunkInbox::Batch batch;
  // Whether the microphone has delivered; a system stream began and has not delivered yet; its
  // first audio came and the next microphone chunk aligns the two.
  bool mic_heard = false, sys_fresh = false, align = false;
  for (bool ended = false; !ended;) {
    const bool gap = in.inbox->recv(batch);
    bool mic_seen = false;
    for (auto& msg : batch) {
      if (msg.kind == ChunkInbox::Msg::MicEnd) {
        ended = true;
        break;
      }
      if (msg.kind == ChunkInbox::Msg::SysStart) {
        sys_fresh = true;
        continue;
      }
      if (msg.kind == ChunkInbox::Msg::Sys) {
        if (!in.has_system) continue;
        if (std::exchange(sys_fresh, false)) align = true;
        backlog.insert(backlog.end(), msg.chunk.begin(), msg.chunk.end());
        if (backlog.size() > kBacklogLimit) {
          const size_t dropped = backlog.size() - kBacklogLimit;
          backlog.erase(backlog.begin(), backlog.begin() + std::ptrdiff_t(dropped));
          logging::warn(kTarget, "audio.system_audio.backlog_trimmed", {{"dropped", uint64_t(dropped)}});
        }
        continue;
      }
      resampled.clear();
      resampler.process(msg.chunk, resampled);
      if ((align || !mic_heard) && !resampled.empty()) {
        // A source's first audio may come a while after it opened (an idle source wakes late),
        // all at once: the microphone's at the start, a loopback's after each move. The system
        // audio gathered beyond the time of this chunk lies in time the file already holds (as
        // silence, where no loopback delivered); kept, it would put the system channel behind
        // for the rest of the recording.
        mic_heard = true;
        align = false;
        const size_t covers = size_t((uint64_t(msg.chunk.size()) * 16000 + in.mic_rate - 1) / in.mic_rate);
        if (backlog.size() > covers) backlog.erase(backlog.begin(), backlog.end() - std::ptrdiff_t(covers));
      }
      const uint64_t room = wav->frames_left();
      // Microphone only with room left: the resampled chunk is both the file's data and the level.
      const SampleChunk* data = &resampled;
      const SampleChunk* level = &resampled;
      if (channels == 2 || resampled.size() > room) {
        mixed.clear();
        frames.clear();
        for (int16_t x : resampled) {
          int16_t y = 0;
          if (channels == 2 && !backlog.empty()) {
            y = backlog.front();
            backlog.pop_front();
          }
          if (frames.size() / channels >= room) break;
          frames.push_back(x);
          if (channels == 2) frames.push_back(y);
          mixed.push_back(channels == 2 ? int16_t((int32_t(x) + int32_t(y)) / 2) : x);
        }
        data = &frames;
        level = &mixed;
      }
      if (!wav->write_samples(data->data(), data->size())) return ended_by(AppError::from_io("write_sample: ", errno));
      samples += data->size();
      in.samples_written->store(samples);
      const uint64_t heard = samples / channels * 1000 / 16000;
      in.heard_ms->store(heard);
      if (detector.feed(*level) == SilenceDetector::Sound) in.last_sound_ms->store(heard);
      mic_seen = true;
      if (wav->frames_left() == 0) {
        // The 32-bit sizes of the header cannot count more: the recording ends with a full file.
        logging::warn(kTarget, "audio.writer.size_limit_reached", {{"samples", samples}});
        if (auto e = finish()) return *e;
        return {samples, RecordingEnd{EndReason::SizeLimit, {}}};
      }
    }
    if (const int e = syncs.failed()) return failed("flush: ", e);
    // The file keeps the audio up to the gap, and the recording ends there instead of jumping on.
    if (gap && !ended) return ended_by(AppError::io("the writer did not keep up: microphone audio was dropped"));
    // Once per batch, after its last microphone chunk, so the header counts all that arrived. The
    // header is written only when its sync can start at once, so each sync covers what it counts.
    const auto now = in.clock->now_steady();
    if (mic_seen && std::chrono::duration_cast<std::chrono::seconds>(now - last_update).count() > 9 && syncs.idle()) {
      if (!wav->write_header()) return failed("flush: ", errno);
      if (!wav->linked()) return lost();
      syncs.start();
      last_update = now;
    }
  }
  if (auto e = finish()) return *e;
  return {samples, std::nullopt};
}

void mic_data_callback_f32(const MicSender& s, uint16_t channels, const float* data, size_t n, SampleChunk& buf) {
  downmix_f32(data, n, channels, buf);
  offer(s, buf);
}

void mic_data_callback_i16(const MicSender& s, uint16_t channels, const int16_t* data, size_t n, SampleChunk& buf) {
  downmix_i16(data, n, channels, buf);
  offer(s, buf);
}

void mic_error_callback(EndLatch& ends, StreamFault fault, const std::string& error) {
  logging::warn(kTarget, "audio.stream.error", {{"error", error}});
  switch (fault) {
    case StreamFault::Glitch: break;
    case StreamFault::Ended: ends.report({EndReason::MicrophoneLost, error}); break;
  }
}

void microphone_thread(std::shared_ptr<AudioHost> host, std::optional<std::string> device_name,
                       std::unique_ptr<MicSender> chunks, std::promise<Result<MicFormat>> report,
                       std::shared_ptr<StopChannel> stop, std::shared_ptr<EndLatch> ends,
                       const timeutil::Clock& clock) {
  auto fail_with = [&](std::string text) {
    chunks.reset();
    report.set_value(fail(AppError::audio_device_unavailable(std::move(text))));
  };
  std::unique_ptr<Device> device;
  if (!device_name || *device_name == "system_default") {
    device = host->default_input_device();
    if (!device) return fail_with("no default input");
  } else {
    auto list = host->input_devices();
    if (!list) return fail_with(list.error());
    for (auto& d : *list) {
      auto n = d->name();
      if (n && *n == *device_name) {
        device = std::move(d);
        break;
      }
    }
    if (!device) return fail_with("device not found: " + *device_name);
  }
  auto cfg = device->default_input_config();
  if (!cfg) return fail_with("default config: " + cfg.error());
  const uint16_t ch = cfg->channels;
  auto cb_sender = std::make_shared<MicSender>(*chunks);
  // Buffers that arrived, for the stall watch below.
  auto buffers = std::make_shared<std::atomic<uint64_t>>(0);
  DataCallback data;
  if (cfg->format == SampleFormat::I16)
    data = DataCallbackI16([cb_sender, ch, buffers, buf = SampleChunk()](const int16_t* d, size_t n) mutable {
      buffers->fetch_add(1, std::memory_order_relaxed);
      mic_data_callback_i16(*cb_sender, ch, d, n, buf);
    });
  else if (cfg->format == SampleFormat::F32)
    data = DataCallbackF32([cb_sender, ch, buffers, buf = SampleChunk()](const float* d, size_t n) mutable {
      buffers->fetch_add(1, std::memory_order_relaxed);
      mic_data_callback_f32(*cb_sender, ch, d, n, buf);
    });
  else {
    cb_sender.reset();
    return fail_with(std::string("unsupported sample format: ") + format_name(cfg->format));
  }
  cb_sender.reset();
  auto stream = host->build_input_stream(
      *device, *cfg, std::move(data), [ends](StreamFault f, const std::string& e) { mic_error_callback(*ends, f, e); });
  if (!stream) return fail_with("build_input_stream: " + stream.error());
  device.reset();
  chunks.reset();
  report.set_value(MicFormat{cfg->sample_rate, cfg->channels});
  if (auto p = (*stream)->play(); !p) {
    logging::warn(kTarget, "audio.stream.play.failed", {{"error", p.error()}});
    // Nothing will be recorded: the recording ends rather than run on empty.
    ends->report({EndReason::MicrophoneLost, "play: " + p.error()});
    return;
  }
  // Until the stop, look whether buffers still come. A stream that stays open but delivers nothing
  // (a suspended source, a hung server) ends the recording rather than leave it counting on empty.
  uint64_t seen = 0;
  auto since = clock.now_steady();
  for (;;) {
    const auto wake = stop->wait_until(clock, clock.now_steady() + kMicStallCheck);
    if (wake && *wake != StopChannel::Wake::Poked) break;
    const uint64_t n = buffers->load(std::memory_order_relaxed);
    const auto now = clock.now_steady();
    if (n != seen) {
      seen = n;
      since = now;
    } else if (now - since >= kMicStallLimit) {
      const std::string why = "the microphone delivered no audio for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kMicStallLimit).count()) +
                              " s";
      logging::warn(kTarget, "audio.stream.stalled", {{"error", why}});
      ends->report({EndReason::MicrophoneLost, why});
      stop->wait();
      break;
    }
  }
  stream->reset();
}

Result<std::unique_ptr<Recorder>> Recorder::start(std::shared_ptr<AudioHost> host, std::string id, fs::path path,
                                                  std::optional<std::string> device_name, bool capture_system_audio,
                                                  const timeutil::Clock& clock, EndReported on_end,
                                                  platform::FileSystem& files, uint64_t max_data_bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::from_io(ec));

  auto inbox = std::make_shared<ChunkInbox>();
  auto stop_chan = std::make_shared<StopChannel>();
  auto ends = std::make_shared<EndLatch>(std::move(on_end));
  std::unique_ptr<Recorder> r(new Recorder());
  r->ends_ = ends;
  r->stop_.emplace(stop_chan);
  r->chunk_sender_.emplace(inbox);
  std::promise<Result<MicFormat>> report;
  auto reported = report.get_future();
  std::thread mic;
  try {
    mic = std::thread([host, device_name, sender = std::make_unique<MicSender>(inbox), report = std::move(report),
                       stop_chan, ends, &clock]() mutable {
      set_thread_name("quorvel-audio");
      microphone_thread(std::move(host), std::move(device_name), std::move(sender), std::move(report),
                        std::move(stop_chan), std::move(ends), clock);
    });
  } catch (const std::system_error& e) {
    return fail(AppError::internal(std::string("spawn audio thread: ") + e.what()));
  }
  stop_chan.reset();
  Result<MicFormat> fmt = fail(AppError::internal("audio init result: receiving on a closed channel"));
  try {
    fmt = reported.get();
  } catch (const std::future_error&) {
  }
  if (!fmt) {
    mic.detach();
    inbox->close_receiver();
    return fail(fmt.error());  // the recorder's release closes the stop channel
  }

  if (capture_system_audio) {
    r->system_.emplace(host);
    if (auto s = r->system_->start(std::make_unique<SysSender>(inbox)); !s) {
      logging::warn(kTarget, "audio.system_audio.unavailable; falling back to mic-only", {{"error", s.error()}});
      r->system_.reset();
      inbox->drop_sys_receiver();
    }
  }
  r->samples_written_ = std::make_shared<std::atomic<uint64_t>>(0);
  r->last_sound_ms_ = std::make_shared<std::atomic<uint64_t>>(0);
  r->heard_ms_ = std::make_shared<std::atomic<uint64_t>>(0);
  r->started_ = clock.now_steady();
  r->clock_ = &clock;

  WriterInputs wi{path,
                  r->started_,
                  inbox,
                  r->samples_written_,
                  r->last_sound_ms_,
                  r->system_.has_value(),
                  fmt->sample_rate,
                  fmt->channels,
                  &clock,
                  max_data_bytes};
  wi.files = &files;
  wi.heard_ms = r->heard_ms_;
  r->channels_ = r->system_ ? 2 : 1;
  std::promise<WriterEnd> done;
  r->writer_ = done.get_future();
  std::thread([wi = std::move(wi), done = std::move(done), ends]() mutable {
    set_thread_name("quorvel-writer");
    std::optional<RecordingEnd> ended;
    try {
      WriterEnd result = writer_task(std::move(wi));
      ended = result.ended;
      done.set_value(std::move(result));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    // After the result is in place, so the stop that follows finds it.
    if (ended) ends->report(*ended);
  }).detach();

  logging::info(kTarget, "audio.recording.started",
                {{"recording_id", id}, {"path", path.string()}, {"with_system_audio", capture_system_audio}});
  r->id_ = std::move(id);
  r->path_ = std::move(path);
  r->mic_thread_ = std::move(mic);
  return r;
}

Result<Recorder::Stopped> Recorder::stop(EndReason why) {
  if (stop_) stop_->send();
  if (system_) {
    system_->stop();
    system_.reset();
  }
  if (mic_thread_) {
    if (mic_thread_->joinable()) mic_thread_->join();
    mic_thread_.reset();
  }
  if (chunk_sender_) chunk_sender_->inbox().send_mic_end();
  if (!writer_) return fail(AppError::internal("recording already stopped"));
  auto fut = std::move(*writer_);
  writer_.reset();
  WriterEnd w;
  try {
    w = fut.get();
  } catch (const std::exception& e) {
    return fail(AppError::internal(std::string("writer task join: ") + e.what()));
  } catch (...) {
    return fail(AppError::internal("writer task join: task panicked"));
  }
  Stopped s;
  s.samples = w.samples;
  s.file_seconds = w.samples / channels_ / 16000;
  s.end = ends_->settle(w.ended ? *w.ended : RecordingEnd{why, {}});
  logging::info(kTarget, "audio.recording.stopped",
                {{"recording_id", id_}, {"samples", s.samples}, {"reason", end_reason_name(s.end.reason)}});
  return s;
}

Recorder::~Recorder() {
  if (writer_) {
    logging::warn(kTarget, "audio.recording.dropped_without_stop", {{"recording_id", id_}});
    if (stop_) stop_->send();
    if (chunk_sender_) chunk_sender_->inbox().offer_mic_end();
  }
  if (mic_thread_ && mic_thread_->joinable()) mic_thread_->detach();
}

}  // namespace quorvel::audio::recorder

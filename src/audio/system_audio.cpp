#include "system_audio.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "../logging.h"
#include "../runtime.h"
#include "dsp.h"

namespace quorvel::audio::system_audio {
namespace {

using recorder::LinearResampler;
using recorder::SampleChunk;
using recorder::SysSender;

// The callback's state: the resampler and its buffers, refilled on every buffer.
struct Resampling {
  std::mutex m;  // taken only by the capture callback
  LinearResampler r;
  SampleChunk mono, out;
  explicit Resampling(uint32_t rate) : r(LinearResampler::to_16k(rate)) {}
};

// With rs.m held and rs.mono filled.
void deliver(const SysSender& s, Resampling& rs) {
  rs.out.clear();
  rs.r.process(rs.mono, rs.out);
  if (rs.out.empty()) return;
  using Offer = recorder::ChunkInbox::Offer;
  const Offer o = s.inbox().offer_sys_reusing(rs.out);
  if (o == Offer::Full || (o == Offer::Closed && s.inbox().first_drop_after_close(true)))
    logging::warn(kTarget, "wasapi.frame.dropped");
}

}  // namespace

void loopback_error_callback(StreamFault, const std::string& error) {
  logging::warn(kTarget, "wasapi.loopback.error", {{"error", error}});
}

namespace {

// One open loopback capture and the output it listens to.
struct Capture {
  std::unique_ptr<Stream> stream;
  std::string device_id, device_name;
  std::shared_ptr<std::atomic<bool>> ended;  // its stream reported its end (the output went)
};

// Opens and starts a capture of `device`; the start's failure text otherwise. An end of its stream
// wakes the thread through `wake`.
tl::expected<Capture, std::string> open_capture(AudioHost& host, std::unique_ptr<Device> device,
                                                const SysSender& chunks,
                                                const std::shared_ptr<recorder::StopChannel>& wake) {
  auto cfg = device->default_output_config();
  if (!cfg) return tl::unexpected("default_output_config: " + cfg.error());
  logging::debug(kTarget, "wasapi.loopback.init",
                 {{"sample_format", format_name(cfg->format)},
                  {"device_sample_rate", uint64_t(cfg->sample_rate)},
                  {"device_channels", uint64_t(cfg->channels)}});
  auto rs = std::make_shared<Resampling>(cfg->sample_rate);
  auto cb_sender = std::make_shared<SysSender>(chunks);
  const uint16_t ch = cfg->channels;
  DataCallback data;
  if (cfg->format == SampleFormat::I16) {
    data = DataCallbackI16([cb_sender, rs, ch](const int16_t* d, size_t n) {
      std::lock_guard lk(rs->m);
      recorder::downmix_i16(d, n, ch, rs->mono);
      deliver(*cb_sender, *rs);
    });
  } else if (cfg->format == SampleFormat::F32) {
    data = DataCallbackF32([cb_sender, rs, ch](const float* d, size_t n) {
      std::lock_guard lk(rs->m);
      recorder::downmix_f32(d, n, ch, rs->mono);
      deliver(*cb_sender, *rs);
    });
  } else {
    return tl::unexpected(std::string("unsupported sample format: ") + format_name(cfg->format));
  }
  cb_sender.reset();  // the callback holds its own clone
  Capture c;
  c.device_id = device->id();
  c.device_name = device->name().value_or(c.device_id);
  c.ended = std::make_shared<std::atomic<bool>>(false);
  auto error = [ended = c.ended, wake](StreamFault f, const std::string& e) {
    loopback_error_callback(f, e);
    if (f != StreamFault::Ended) return;
    ended->store(true);
    wake->poke();
  };
  auto stream = host.build_input_stream(*device, *cfg, std::move(data), std::move(error));
  if (!stream) return tl::unexpected("build_input_stream: " + stream.error());
  device.reset();
  chunks.inbox().offer_sys_start();  // before the stream's first chunk: the writer aligns on it
  if (auto p = (*stream)->play(); !p) return tl::unexpected("stream.play: " + p.error());
  c.stream = std::move(*stream);
  return c;
}

// While no output is captured, how often the thread asks again besides the layer's word (an
// output that has just appeared may not open at once).
constexpr auto kRetry = std::chrono::seconds(1);

}  // namespace

void loopback_thread(std::shared_ptr<AudioHost> host, std::promise<VoidResult> report,
                     std::shared_ptr<recorder::StopChannel> stop, std::unique_ptr<SysSender> chunks,
                     std::shared_ptr<std::string> crash) {
  try {
    auto fail_with = [&](std::string text) {
      chunks.reset();
      report.set_value(fail(AppError::audio_device_unavailable(std::move(text))));
    };
    auto device = host->default_output_device();
    if (!device) return fail_with("no default output device");
    auto first = open_capture(*host, std::move(device), *chunks, stop);
    if (!first) return fail_with(first.error());
    std::optional<Capture> capture = std::move(*first);
    report.set_value({});

    // The capture follows the default output: moved when it changes or its device goes, silent
    // while there is none. The writer pairs the microphone with silence for as long as no system
    // audio comes, so the gap is silence and what follows stays in step.
    auto watch = host->watch_outputs([stop] { stop->poke(); });
    if (!watch) logging::warn(kTarget, "wasapi.loopback.watch_failed", {{"error", watch.error()}});
    stop->poke();                                     // a change before the watch began is looked for once
    std::string last = capture->device_name, failed;  // the output captured last; one that would not open
    const auto lose = [&](const char* why) {
      logging::warn(kTarget, "wasapi.loopback.output_lost", {{"device", capture->device_name}, {"reason", why}});
      capture.reset();
    };
    for (;;) {
      const auto& clock = timeutil::system_clock();
      const auto wake = capture ? std::optional(stop->wait()) : stop->wait_until(clock, clock.now_steady() + kRetry);
      if (wake == recorder::StopChannel::Wake::Stop) {
        logging::debug(kTarget, "wasapi.loopback.stop_signal_received");
        break;
      }
      if (wake == recorder::StopChannel::Wake::Closed) {
        logging::debug(kTarget, "wasapi.loopback.stop_channel_disconnected");
        break;
      }
      if (capture && capture->ended->load()) lose("the output went");
      auto next = host->default_output_device();
      if (!next) {
        if (capture) lose("no default output");
        continue;
      }
      if (capture && next->id() == capture->device_id) continue;
      // The old stream's callbacks are over before the new one's begin.
      capture.reset();
      const std::string id = next->id();
      auto moved = open_capture(*host, std::move(next), *chunks, stop);
      if (!moved) {
        if (std::exchange(failed, id) != id)
          logging::warn(kTarget, "wasapi.loopback.move_failed", {{"device", id}, {"error", moved.error()}});
        continue;
      }
      failed.clear();
      logging::info(kTarget, "wasapi.loopback.moved", {{"from", last}, {"to", moved->device_name}});
      last = moved->device_name;
      capture = std::move(*moved);
    }
    if (watch) watch->reset();  // no poke after this
    capture.reset();
  } catch (const std::exception& e) {
    *crash = e.what();
  } catch (...) {
    *crash = "unknown exception";
  }
}

VoidResult SystemAudioSource::start(std::unique_ptr<SysSender> chunks) {
  if (thread_) return fail(AppError::internal("system audio already started"));
  auto chan = std::make_shared<recorder::StopChannel>();
  recorder::StopSender sender(chan);
  std::promise<VoidResult> report;
  auto result = report.get_future();
  crash_ = std::make_shared<std::string>();
  std::thread th;
  try {
    th = std::thread(
        [host = host_, report = std::move(report), chan, chunks = std::move(chunks), crash = crash_]() mutable {
          set_thread_name("wasapi-loopback");
          loopback_thread(std::move(host), std::move(report), std::move(chan), std::move(chunks), std::move(crash));
        });
  } catch (const std::system_error& e) {
    return fail(AppError::internal(std::string("spawn wasapi thread: ") + e.what()));
  }
  VoidResult r;
  try {
    r = result.get();
  } catch (const std::future_error&) {
    th.join();
    return fail(AppError::internal("wasapi worker died before reporting init result"));
  }
  if (!r) {
    th.join();
    return r;
  }
  stop_.reset();
  stop_.emplace(sender);
  thread_ = std::move(th);
  return {};
}

void SystemAudioSource::stop() {
  if (stop_) {
    stop_->send();
    stop_.reset();
  }
  if (thread_) {
    thread_->join();
    thread_.reset();
    if (crash_ && !crash_->empty()) logging::warn(kTarget, "wasapi worker panicked on shutdown", {{"panic", *crash_}});
  }
}

SystemAudioSource::~SystemAudioSource() {
  if (thread_ && thread_->joinable()) thread_->detach();
  stop_.reset();
}

}  // namespace quorvel::audio::system_audio

#include "system_audio.h"

#include <mutex>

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
    auto cfg = device->default_output_config();
    if (!cfg) return fail_with("default_output_config: " + cfg.error());
    logging::debug(kTarget, "wasapi.loopback.init",
                   {{"sample_format", format_name(cfg->format)},
                    {"device_sample_rate", uint64_t(cfg->sample_rate)},
                    {"device_channels", uint64_t(cfg->channels)}});
    auto rs = std::make_shared<Resampling>(cfg->sample_rate);
    std::shared_ptr<SysSender> cb_sender = std::make_shared<SysSender>(*chunks);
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
      cb_sender.reset();
      return fail_with(std::string("unsupported sample format: ") + format_name(cfg->format));
    }
    cb_sender.reset();  // the callback holds its own clone
    auto stream = host->build_input_stream(*device, *cfg, std::move(data), &loopback_error_callback);
    if (!stream) return fail_with("build_input_stream: " + stream.error());
    device.reset();
    chunks.reset();
    if (auto p = (*stream)->play(); !p) {
      report.set_value(fail(AppError::audio_device_unavailable("stream.play: " + p.error())));
      return;
    }
    report.set_value({});
    if (stop->wait() == recorder::StopChannel::Wake::Stop)
      logging::debug(kTarget, "wasapi.loopback.stop_signal_received");
    else logging::debug(kTarget, "wasapi.loopback.stop_channel_disconnected");
    stream->reset();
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

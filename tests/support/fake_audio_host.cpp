/*
 * Implements a scripted audio host for tests. Devices are copies of specs in a FakeScript, read
 * under mu_. Each built stream gets a thread that renders the spec's signal into buffers and
 * passes them to the data callback, optionally at real-time pace. Streams on an output device are
 * remembered by name with a weak handle to their Kill block, so change_output can end them; their
 * threads then report an Ended fault. Output watches share one Watchers block, which change_output
 * notifies after replacing the output.
 */
#include "support/fake_audio_host.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "runtime.h"

namespace quorvel::audio {

// Shared by a stream and the host: the stream's destructor sets stop, change_output sets killed,
// both under m and signalled on cv.
struct FakeHost::Kill {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false, killed = false;
};

// The watches' callbacks; one called while its watch is released finishes first.
struct FakeHost::Watchers {
  std::mutex m;
  std::map<int, OutputsChanged> all;
  int next = 0;
  // Callbacks run with m held.
  void tell() {
    std::lock_guard lk(m);
    for (auto& [k, f] : all) f();
  }
};

namespace {

class FakeDevice : public Device {
 public:
  FakeDevice(FakeDeviceSpec s, bool output) : spec_(std::move(s)), output_(output) {}
  LayerResult<std::string> name() const override {
    if (spec_.name_error) return tl::unexpected(*spec_.name_error);
    return spec_.name;
  }
  LayerResult<StreamConfig> default_input_config() const override {
    if (output_) return tl::unexpected(std::string("not an input device"));
    if (spec_.config_error) return tl::unexpected(*spec_.config_error);
    return spec_.config;
  }
  LayerResult<StreamConfig> default_output_config() const override {
    if (!output_) return tl::unexpected(std::string("not an output device"));
    if (spec_.config_error) return tl::unexpected(*spec_.config_error);
    return spec_.config;
  }
  // The id is the device's name.
  std::string id() const override { return spec_.name; }
  const FakeDeviceSpec& spec() const { return spec_; }
  bool output() const { return output_; }

 private:
  FakeDeviceSpec spec_;
  bool output_;
};

class FakeWatch : public OutputWatch {
 public:
  FakeWatch(std::shared_ptr<FakeHost::Watchers> w, int key) : w_(std::move(w)), key_(key) {}
  ~FakeWatch() override {
    std::lock_guard lk(w_->m);
    w_->all.erase(key_);
  }

 private:
  std::shared_ptr<FakeHost::Watchers> w_;
  int key_;
};

class FakeStream : public Stream {
 public:
  FakeStream(FakeDeviceSpec spec, StreamConfig cfg, DataCallback data, ErrorCallback error, std::atomic<int>& open,
             std::shared_ptr<FakeHost::Kill> ctl)
      : spec_(std::move(spec)),
        cfg_(cfg),
        data_(std::move(data)),
        error_(std::move(error)),
        open_(open),
        ctl_(std::move(ctl)) {
    // The host's counter stays raised for the stream's whole lifetime.
    ++open_;
  }
  // The thread is stopped and joined before the counter drops, so no callback runs after the count
  // falls.
  ~FakeStream() override {
    {
      std::lock_guard lk(ctl_->m);
      ctl_->stop = true;
      ctl_->cv.notify_all();
    }
    if (th_.joinable()) th_.join();
    --open_;
  }
  LayerResult<void> play() override {
    if (spec_.play_error) return tl::unexpected(*spec_.play_error);
    // Only the first successful play starts the thread; later calls do nothing.
    if (!th_.joinable()) th_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    set_thread_name("fake-capture");
    const uint16_t ch = cfg_.channels;
    // Zero channels is treated as one so frames still advance.
    const size_t w = ch == 0 ? 1 : ch;
    std::vector<float> f;
    std::vector<int16_t> i;
    uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (frame < spec_.total_frames) {
      // The last buffer may be shorter than buffer_frames.
      size_t n = static_cast<size_t>(std::min<uint64_t>(spec_.buffer_frames, spec_.total_frames - frame));
      f.assign(n * w, 0.0f);
      for (size_t k = 0; k < n; ++k)
        for (size_t c = 0; c < w; ++c)
          f[k * w + c] = spec_.signal ? static_cast<float>(spec_.signal(frame + k, static_cast<uint16_t>(c))) : 0.0f;
      if (auto* cb = std::get_if<DataCallbackF32>(&data_)) {
        (*cb)(f.data(), f.size());
      } else if (auto* cb16 = std::get_if<DataCallbackI16>(&data_)) {
        i.resize(f.size());
        for (size_t k = 0; k < f.size(); ++k)
          i[k] = static_cast<int16_t>(std::lround(std::clamp(f[k], -1.0f, 1.0f) * 32767.0f));
        (*cb16)(i.data(), i.size());
      }
      frame += n;
      std::unique_lock lk(ctl_->m);
      if (spec_.realtime) {
        // Deadlines accumulate from the start, so lateness does not add up: 480 frames at 48000 Hz
        // moves next 10000 µs on.
        next += std::chrono::microseconds(n * 1'000'000 / std::max<uint32_t>(cfg_.sample_rate, 1));
        ctl_->cv.wait_until(lk, next, [&] { return ctl_->stop || ctl_->killed; });
      }
      // A stop returns without an error callback; a kill breaks out to report one.
      if (ctl_->stop) return;
      if (ctl_->killed) break;
    }
    const bool killed = [&] {
      std::lock_guard lk(ctl_->m);
      return ctl_->killed;
    }();
    // A kill reports "Entity killed"; otherwise fail_after, if set, is reported once the frames
    // are done.
    if (killed && error_) error_(StreamFault::Ended, "stream ended: Entity killed");
    else if (spec_.fail_after && error_) error_(StreamFault::Ended, *spec_.fail_after);
    std::unique_lock lk(ctl_->m);
    // The thread then waits for the destructor, so it lives until the stream is destroyed.
    ctl_->cv.wait(lk, [&] { return ctl_->stop; });
  }

  FakeDeviceSpec spec_;
  StreamConfig cfg_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<int>& open_;
  std::shared_ptr<FakeHost::Kill> ctl_;
  std::thread th_;
};

}  // namespace

std::unique_ptr<Device> FakeHost::default_input_device() {
  std::lock_guard lk(mu_);
  // An index out of range, including a negative one, gives no device.
  if (script_.default_input < 0 || script_.default_input >= static_cast<int>(script_.inputs.size())) return nullptr;
  return std::make_unique<FakeDevice>(script_.inputs[static_cast<size_t>(script_.default_input)], false);
}

std::unique_ptr<Device> FakeHost::default_output_device() {
  std::lock_guard lk(mu_);
  if (!script_.output) return nullptr;
  return std::make_unique<FakeDevice>(*script_.output, true);
}

LayerResult<std::vector<std::unique_ptr<Device>>> FakeHost::input_devices() {
  std::lock_guard lk(mu_);
  if (script_.list_error) return tl::unexpected(*script_.list_error);
  std::vector<std::unique_ptr<Device>> out;
  for (const auto& s : script_.inputs) out.push_back(std::make_unique<FakeDevice>(s, false));
  return out;
}

LayerResult<std::unique_ptr<Stream>> FakeHost::build_input_stream(const Device& device, const StreamConfig& config,
                                                                  DataCallback data, ErrorCallback error) {
  // Only devices made by a FakeHost are accepted.
  auto* d = dynamic_cast<const FakeDevice*>(&device);
  if (!d) return tl::unexpected(std::string("not a fake device"));
  if (d->spec().build_error) return tl::unexpected(*d->spec().build_error);
  auto ctl = std::make_shared<Kill>();
  // Streams built on an output device are remembered by its name so change_output can kill them.
  if (d->output()) {
    std::lock_guard lk(mu_);
    output_streams_.emplace_back(d->spec().name, ctl);
  }
  return std::unique_ptr<Stream>(
      std::make_unique<FakeStream>(d->spec(), config, std::move(data), std::move(error), open_streams_, ctl));
}

LayerResult<std::unique_ptr<OutputWatch>> FakeHost::watch_outputs(OutputsChanged changed) {
  std::shared_ptr<Watchers> w;
  {
    std::lock_guard lk(mu_);
    // Created on the first watch; each FakeWatch holds the block itself and removes its key when
    // destroyed.
    if (!watchers_) watchers_ = std::make_shared<Watchers>();
    w = watchers_;
  }
  std::lock_guard lk(w->m);
  // Keys only increase and are never reused.
  const int key = w->next++;
  w->all.emplace(key, std::move(changed));
  return std::unique_ptr<OutputWatch>(std::make_unique<FakeWatch>(w, key));
}

void FakeHost::change_output(std::optional<FakeDeviceSpec> next, bool remove_old) {
  std::vector<std::shared_ptr<Kill>> gone;
  std::shared_ptr<Watchers> w;
  {
    std::lock_guard lk(mu_);
    const std::string old = script_.output ? script_.output->name : "";
    script_.output = std::move(next);
    // Drops entries whose stream has ended; with remove_old, streams on the old output's name are
    // collected to be killed.
    std::erase_if(output_streams_, [&](const auto& e) {
      auto k = e.second.lock();
      if (!k) return true;
      if (!remove_old || e.first != old) return false;
      gone.push_back(std::move(k));
      return true;
    });
    w = watchers_;
  }
  // Kills are signalled outside mu_, and watchers are told only after that.
  for (auto& k : gone) {
    std::lock_guard lk(k->m);
    k->killed = true;
    k->cv.notify_all();
  }
  if (w) w->tell();
}

std::shared_ptr<AudioHost> make_fake_host() {
  FakeScript s;
  // Input 0 plays a 440 Hz tone at amplitude 0.3, sampled at 48 kHz; the output "Fake Speaker"
  // plays 220 Hz at 0.2 in 48 kHz stereo float.
  s.inputs[0].signal = [](uint64_t f, uint16_t) { return 0.3 * std::sin(2 * M_PI * 440.0 * double(f) / 48000.0); };
  FakeDeviceSpec out;
  out.name = "Fake Speaker";
  out.config = {2, 48000, SampleFormat::F32};
  out.signal = [](uint64_t f, uint16_t) { return 0.2 * std::sin(2 * M_PI * 220.0 * double(f) / 48000.0); };
  s.output = out;
  return std::make_shared<FakeHost>(std::move(s));
}

}  // namespace quorvel::audio

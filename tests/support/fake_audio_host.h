// A scripted audio layer for tests and the harness: devices, formats, rates, signals, and a failure
// at each step. A played stream runs a generator thread that calls the data callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/host.h"

namespace quorvel::audio {

struct FakeDeviceSpec {
  std::string name = "Fake Mic";
  std::optional<std::string> name_error;  // name() fails with this text
  StreamConfig config{1, 48000, SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Sample of a frame and channel in [-1, 1]; 16-bit streams scale it by 32767.
  std::function<double(uint64_t frame, uint16_t channel)> signal;
  size_t buffer_frames = 960;
  bool realtime = true;                   // pace buffers by the sample rate, else as fast as taken
  uint64_t total_frames = UINT64_MAX;     // after these the stream goes quiet
  std::optional<std::string> fail_after;  // at total_frames the stream ends with this error text
};

struct FakeScript {
  std::vector<FakeDeviceSpec> inputs{FakeDeviceSpec{}};
  int default_input = 0;  // index into inputs, -1 for none
  std::optional<std::string> list_error;
  std::optional<FakeDeviceSpec> output;  // the default output device (loopback source)
};

class FakeHost : public AudioHost {
 public:
  explicit FakeHost(FakeScript s = {}) : script_(std::move(s)) {}
  void set_script(FakeScript s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // Streams currently built and not yet destroyed.
  int open_streams() const { return open_streams_.load(); }
  // `next` becomes the default output (none: the system has no output) and the watches are told.
  // With `remove_old` the output it replaces is gone: its streams end with the layer's
  // "stream ended: Entity killed" and deliver nothing more.
  void change_output(std::optional<FakeDeviceSpec> next, bool remove_old);

  std::unique_ptr<Device> default_input_device() override;
  std::unique_ptr<Device> default_output_device() override;
  LayerResult<std::vector<std::unique_ptr<Device>>> input_devices() override;
  LayerResult<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                          DataCallback data, ErrorCallback error) override;
  LayerResult<std::unique_ptr<OutputWatch>> watch_outputs(OutputsChanged changed) override;

  struct Kill;  // a stream's end from outside
  struct Watchers;

 private:
  mutable std::mutex mu_;
  FakeScript script_;
  std::atomic<int> open_streams_{0};
  std::vector<std::pair<std::string, std::weak_ptr<Kill>>> output_streams_;  // by output name
  std::shared_ptr<Watchers> watchers_;
};

// The harness's default scene: one 48 kHz mono float microphone "Fake Mic" with a 440 Hz tone and
// a 48 kHz stereo float output "Fake Speaker", both in real time.
std::shared_ptr<AudioHost> make_fake_host();

}  // namespace quorvel::audio

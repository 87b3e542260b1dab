// The audio device layer the recorder is written against: devices, their default formats, and
// capture streams whose callbacks run on a thread of the layer's own. PulseAudio implements it in
// the program (pulse_host), a scripted fake in tests (tests/support/fake_audio_host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::audio {

// Failures of the layer carry its own text only; callers wrap it in their messages.
template <class T>
using LayerResult = tl::expected<T, std::string>;

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* format_name(SampleFormat f);

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual LayerResult<std::string> name() const = 0;
  virtual LayerResult<StreamConfig> default_input_config() const = 0;
  virtual LayerResult<StreamConfig> default_output_config() const = 0;
  // What tells two devices of the same kind apart (two outputs may share a name).
  virtual std::string id() const = 0;
};

// Interleaved samples of one buffer.
using DataCallbackI16 = std::function<void(const int16_t* data, size_t n)>;
using DataCallbackF32 = std::function<void(const float* data, size_t n)>;
using DataCallback = std::variant<DataCallbackI16, DataCallbackF32>;
// Whether capture goes on after an error its stream reports: a glitch loses some audio, an end
// (the device unplugged, the source removed, the sound server gone) means no more comes.
enum class StreamFault { Glitch, Ended };
using ErrorCallback = std::function<void(StreamFault fault, const std::string& error)>;

// A built capture stream. Destroying it stops capture and releases the callbacks; after the
// destructor returns no callback runs any more.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual LayerResult<void> play() = 0;
};

// A watch of the outputs: destroying it ends it; after the destructor returns no callback runs.
class OutputWatch {
 public:
  virtual ~OutputWatch() = default;
};
// Called on a thread of the layer's own when the default output may have changed or an output came
// or went; the callee asks again what the default output is. It must not wait.
using OutputsChanged = std::function<void()>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Absent when the system has none (or cannot be asked).
  virtual std::unique_ptr<Device> default_input_device() = 0;
  virtual std::unique_ptr<Device> default_output_device() = 0;
  // Devices that offer at least one input configuration, in the system's order.
  virtual LayerResult<std::vector<std::unique_ptr<Device>>> input_devices() = 0;
  // On an output device this is a loopback capture of what the device plays. The callback's
  // alternative must match config.format (I16 or F32).
  virtual LayerResult<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                                  DataCallback data, ErrorCallback error) = 0;
  virtual LayerResult<std::unique_ptr<OutputWatch>> watch_outputs(OutputsChanged changed) = 0;
};

// The program's host: PulseAudio through its threaded main loop (never spawns a daemon).
std::shared_ptr<AudioHost> make_pulse_host();
// The audio the server gathers for a capture stream before it sends it. Larger fragments wake the
// capture thread less often, but a stop may end capture with up to this much not yet received.
inline constexpr unsigned kCaptureFragmentMs = 20;

}  // namespace quorvel::audio

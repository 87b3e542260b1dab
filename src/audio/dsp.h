// Sample arithmetic of the recorder: the streaming linear resampler to 16 kHz, the down-mix of
// interleaved capture buffers to mono 16-bit, and the sound-level detector. All of it is computed
// exactly as written (the build disables floating-point contraction), so files are reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::audio::recorder {

using SampleChunk = std::vector<int16_t>;

inline constexpr uint32_t kTargetRate = 16000;

class LinearResampler {
 public:
  explicit LinearResampler(double step) : step_(step) {}
  // Step for a source rate: max(rate, 1) / 16000.
  static LinearResampler to_16k(uint32_t source_rate) {
    return LinearResampler(static_cast<double>(source_rate < 1 ? 1 : source_rate) / 16000.0);
  }
  // Appends the output samples for `in` to `out`; the first sample of a stream only primes it.
  void process(std::span<const int16_t> in, std::vector<int16_t>& out);

 private:
  bool has_prev_ = false;
  float prev_ = 0.0f;
  double step_;
  double pos_ = 0.0;
};

class SilenceDetector {
 public:
  enum Answer : int { Silence = 0, Sound = 1, NotYet = 2 };
  explicit SilenceDetector(size_t window = 16000) : window_(window) {}
  Answer feed(std::span<const int16_t> samples);

 private:
  size_t window_;
  double sum_ = 0.0;
  size_t count_ = 0;
};

// One mono sample per frame of `channels` samples (0 counts as 1); a short last frame is still
// divided by the full channel count. `out` is replaced.
void downmix_f32(const float* data, size_t n, uint16_t channels, SampleChunk& out);
void downmix_i16(const int16_t* data, size_t n, uint16_t channels, SampleChunk& out);

}  // namespace quorvel::audio::recorder

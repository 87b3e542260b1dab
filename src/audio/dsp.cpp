#include "dsp.h"

#include <cmath>

namespace quorvel::audio::recorder {

void LinearResampler::process(std::span<const int16_t> in, std::vector<int16_t>& out) {
  for (int16_t s : in) {
    const float x = static_cast<float>(s);
    if (has_prev_) {
      while (pos_ < 1.0) {
        const float f = static_cast<float>(pos_);
        const float v = std::round(f * (x - prev_) + prev_);  // halves away from zero
        const float c = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        out.push_back(static_cast<int16_t>(c));
        pos_ += step_;
      }
      pos_ -= 1.0;
    }
    has_prev_ = true;
    prev_ = x;
  }
}

SilenceDetector::Answer SilenceDetector::feed(std::span<const int16_t> samples) {
  for (int16_t s : samples) {
    const double d = static_cast<double>(s);
    sum_ += d * d;
  }
  count_ += samples.size();
  if (count_ < window_) return NotYet;
  const double rms = std::sqrt(sum_ / static_cast<double>(count_));
  sum_ = 0.0;
  count_ = 0;
  return rms >= 250.0 ? Sound : Silence;
}

void downmix_f32(const float* data, size_t n, uint16_t channels, SampleChunk& out) {
  const size_t w = channels == 0 ? 1 : channels;
  out.clear();
  out.reserve((n + w - 1) / w);
  for (size_t i = 0; i < n; i += w) {
    const size_t end = i + w < n ? i + w : n;
    float s = 0.0f;
    for (size_t k = i; k < end; ++k) s += data[k];
    float m = s / static_cast<float>(w);
    if (std::isnan(m)) {
      out.push_back(0);
      continue;
    }
    m = m < -1.0f ? -1.0f : (m > 1.0f ? 1.0f : m);
    float v = m * 32767.0f;
    v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
    out.push_back(static_cast<int16_t>(v));  // truncation toward zero
  }
}

void downmix_i16(const int16_t* data, size_t n, uint16_t channels, SampleChunk& out) {
  if (channels <= 1) {
    out.assign(data, data + n);
    return;
  }
  const size_t w = channels;
  out.clear();
  out.reserve((n + w - 1) / w);
  for (size_t i = 0; i < n; i += w) {
    const size_t end = i + w < n ? i + w : n;
    int32_t s = 0;
    for (size_t k = i; k < end; ++k) s += data[k];
    out.push_back(static_cast<int16_t>(s / static_cast<int32_t>(w)));
  }
}

}  // namespace quorvel::audio::recorder

#include "dsp.h"

#include <cmath>

namespace quorvel::audio::recorder {

namespace {

// std::round of a float (halves away from zero), then clamped to 16 bits. Exact for |v| < 2^31,
// and the resampler's values stay far inside that: v minus its truncation is always exact, so
// this is the library call's answer without the call.
inline int16_t round_to_i16(float v) {
  int32_t i = static_cast<int32_t>(v);  // toward zero
  const float rest = v - static_cast<float>(i);
  if (rest >= 0.5f) ++i;
  else if (rest <= -0.5f) --i;
  return static_cast<int16_t>(i < -32768 ? -32768 : (i > 32767 ? 32767 : i));
}

}  // namespace

void LinearResampler::process(std::span<const int16_t> in, std::vector<int16_t>& out) {
  if (in.empty()) return;
  // Room for every output up front (positions are >= 0, so at most in/step + 1 of them); the
  // loop writes by index and the vector is cut to what was written.
  size_t w = out.size();
  out.resize(w + static_cast<size_t>(static_cast<double>(in.size()) / step_) + 2);
  int16_t* o = out.data();
  float prev = prev_;
  double pos = pos_;
  size_t i = 0;
  if (!has_prev_) {
    has_prev_ = true;
    prev = static_cast<float>(in[0]);
    i = 1;
  }
  while (i < in.size()) {
    if (pos >= 1.0) {
      // Inputs between two outputs only move the position on by one each. Taking 1 from a
      // position of at least 1 is exact, so taking k at once gives the same position.
      size_t k = static_cast<size_t>(pos);
      if (k > in.size() - i) k = in.size() - i;
      pos -= static_cast<double>(k);
      i += k;
      prev = static_cast<float>(in[i - 1]);
      continue;
    }
    const float x = static_cast<float>(in[i]);
    const float d = x - prev;
    do {
      if (w == out.size()) {
        out.resize(w * 2 + 16);
        o = out.data();
      }
      const float f = static_cast<float>(pos);
      o[w++] = round_to_i16(f * d + prev);
      pos += step_;
    } while (pos < 1.0);
    pos -= 1.0;
    prev = x;
    ++i;
  }
  out.resize(w);
  prev_ = prev;
  pos_ = pos;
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

// TEMPORARY private copy of the recorder's streaming resampler, to be replaced by
// audio::recorder::LinearResampler once that lands.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::upload::detail {

struct LinearResampler {
  explicit LinearResampler(double step_) : step(step_) {}

  void process(std::span<const int16_t> in, std::vector<int16_t>& out) {
    for (int16_t s : in) {
      const float x = float(s);
      if (has_prev) {
        while (pos < 1.0) {
          float v = float(pos) * (x - prev) + prev;
          out.push_back(int16_t(std::clamp(std::round(v), -32768.0f, 32767.0f)));
          pos += step;
        }
        pos -= 1.0;
      }
      has_prev = true;
      prev = x;
    }
  }

  bool has_prev = false;
  float prev = 0.0f;
  double step;
  double pos = 0.0;
};

}  // namespace quorvel::upload::detail

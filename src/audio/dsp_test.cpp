/*
 * Tests the resampler, the two down-mixes and the silence detector against exact sample values
 * that follow from the arithmetic in dsp.cpp. Each table feeds a whole input in one call and
 * compares the full output vector.
 */
#include "dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::audio::recorder {
namespace {

// Each case gives a source rate, which to_16k turns into a step, the input fed in a single process
// call, and the expected output.
struct ResampleCase {
  const char* name;
  uint32_t rate;
  std::vector<int16_t> in;
  std::vector<int16_t> out;
};

TEST(LinearResampler, Table) {
  const std::vector<ResampleCase> cases = {
      // 16 kHz: the input delayed by one sample; the last input is not emitted.
      {"16k", 16000, {100, 200, 300}, {100, 200}},
      // 48 kHz: step 3, one output for three inputs after the priming one.
      {"48k", 48000, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 30, 60}},
      // 44.1 kHz: step 2.75625 on a ramp of 100 per sample: 275.625, 551.25, 826.875.
      {"44.1k", 44100, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, {0, 276, 551, 827}},
      // Halves round away from zero, on both signs.
      {"halves", 8000, {0, 1, 0, -1}, {0, 1, 1, 1, 0, -1}},
      {"one sample only primes", 48000, {1234}, {}},
  };
  // Example for 48k: 0 primes prev; input 10 emits 0 at position 0 and moves pos to 3, then 2. The
  // skip branch passes inputs 20 and 30, leaving prev at 30, and input 40 emits 30.
  for (const auto& c : cases) {
    auto r = LinearResampler::to_16k(c.rate);
    std::vector<int16_t> out;
    r.process(c.in, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// prev_ and pos_ carry over between calls, so 441-sample slices must match one whole call. 4800
// leaves a last slice of 390.
TEST(LinearResampler, JoinsBuffersWithoutSeamAndTreatsRateZeroAsOneHertz) {
  std::vector<int16_t> in;
  for (int i = 0; i < 4800; ++i) in.push_back(int16_t((i * 37) % 20000 - 10000));
  auto whole = LinearResampler::to_16k(44100);
  std::vector<int16_t> a, b;
  whole.process(in, a);
  auto split = LinearResampler::to_16k(44100);
  for (size_t i = 0; i < in.size(); i += 441)
    split.process(std::span(in).subspan(i, std::min<size_t>(441, in.size() - i)), b);
  EXPECT_EQ(a, b);

  auto slow = LinearResampler::to_16k(0);
  std::vector<int16_t> out;
  slow.process(std::vector<int16_t>{5, 7}, out);
  // 16,000 additions of 1/16000 fall just short of 1.0, so one more position fits.
  ASSERT_EQ(out.size(), 16001u);
  EXPECT_EQ(out.front(), 5);
  // Index 8000 lies at a position of about 8000 / 16000 = 0.5, halfway from 5 to 7, which rounds
  // to 6.
  EXPECT_EQ(out[8000], 6);
}

TEST(Downmix, FloatTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct C {
    const char* name;
    std::vector<float> in;
    uint16_t ch;
    SampleChunk out;
  };
  // Example: three channels of 0.75 average 0.75, and 0.75 * 32767 = 24575.25 truncates to 24575.
  // The short last frame gives 0.75 / 3 * 32767 = 8191.75, which truncates to 8191.
  const std::vector<C> cases = {
      {"stereo half truncates", {0.5f, 0.5f}, 2, {16383}},
      {"minus one", {-1.0f, -1.0f}, 2, {-32767}},
      {"clamped", {1.7f, 1.7f}, 2, {32767}},
      {"nan frame", {nan, 0.2f, 0.5f, 0.5f}, 2, {0, 16383}},
      {"three channels, short last frame", {0.75f, 0.75f, 0.75f, 0.75f}, 3, {24575, 8191}},
      {"zero channels: every sample a frame", {0.5f, -0.5f}, 0, {16383, -16383}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) {
    SampleChunk out;
    downmix_f32(c.in.data(), c.in.size(), c.ch, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(Downmix, IntegerTable) {
  struct C {
    const char* name;
    std::vector<int16_t> in;
    uint16_t ch;
    SampleChunk out;
  };
  // Sums are int32, so 32767 + 32767 = 65534 halves back to 32767 without wrapping. The lone 30 is
  // divided by 2, giving 15.
  const std::vector<C> cases = {
      {"truncates toward zero", {-3, 0}, 2, {-1}},
      {"short last frame divided by 2", {10, 20, 30}, 2, {15, 15}},
      {"no overflow", {32767, 32767, -32768, -32768}, 2, {32767, -32768}},
      {"five channels", {5, 5, 5, 5, 6}, 5, {5}},
      {"mono copies", {1, -2, 3}, 1, {1, -2, 3}},
      {"zero channels copies", {1, -2, 3}, 0, {1, -2, 3}},
  };
  for (const auto& c : cases) {
    SampleChunk out;
    downmix_i16(c.in.data(), c.in.size(), c.ch, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(SilenceDetector, WindowAndThreshold) {
  SilenceDetector d(16000);
  EXPECT_EQ(d.feed(SampleChunk(15999, 250)), SilenceDetector::NotYet);
  EXPECT_EQ(d.feed(SampleChunk(1, 250)), SilenceDetector::Sound);  // 250.0 >= 250.0
  // The Sound answer reset sum and count, so this window is judged alone: its rms of 249 is below
  // 250.
  EXPECT_EQ(d.feed(SampleChunk(16000, -249)), SilenceDetector::Silence);
  // A decision covers the whole slice that completes the window.
  EXPECT_EQ(d.feed(SampleChunk(8000, 0)), SilenceDetector::NotYet);
  EXPECT_EQ(d.feed(SampleChunk(24000, 400)), SilenceDetector::Sound);  // rms sqrt(24000*160000/32000) = 346
}

}  // namespace
}  // namespace quorvel::audio::recorder

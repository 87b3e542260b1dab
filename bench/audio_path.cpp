// The recording's audio path on 48 kHz stereo float input: down-mix, resampling to 16 kHz and WAV
// writing, reported as a multiple of real time, beside a plain copy-and-write of the same input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/dsp.h"
#include "audio/wav.h"

namespace {
using namespace quorvel::audio::recorder;

constexpr size_t kFrames = 960;   // one 20 ms buffer at 48 kHz
constexpr size_t kBuffers = 500;  // ten seconds of audio per iteration

std::vector<float> input() {
  std::vector<float> v(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i)
    v[2 * i] = v[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
  return v;
}

void report(benchmark::State& st) {
  const double audio_seconds = double(st.iterations()) * kBuffers * kFrames / 48000.0;
  st.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// The recorder's work per buffer: mix to mono, resample, write through the WAV writer.
void BM_AudioPath(benchmark::State& st) {
  const auto buf = input();
  SampleChunk mono, out;
  for (auto _ : st) {
    auto wav = WavWriter::create(std::move(*BufWriter::create("/dev/null")), 1);
    auto rs = LinearResampler::to_16k(48000);
    SilenceDetector det;
    for (size_t b = 0; b < kBuffers; ++b) {
      downmix_f32(buf.data(), buf.size(), 2, mono);
      out.clear();
      rs.process(mono, out);
      for (int16_t s : out) wav->write_sample(s);
      benchmark::DoNotOptimize(det.feed(out));
    }
    wav->finalize();
  }
  report(st);
}
BENCHMARK(BM_AudioPath);

// Baseline: copy each input buffer and write it unchanged to the same sink.
void BM_CopyAndWriteBaseline(benchmark::State& st) {
  const auto buf = input();
  std::vector<float> copy(buf.size());
  for (auto _ : st) {
    int fd = ::open("/dev/null", O_WRONLY);
    for (size_t b = 0; b < kBuffers; ++b) {
      std::memcpy(copy.data(), buf.data(), buf.size() * sizeof(float));
      benchmark::DoNotOptimize(::write(fd, copy.data(), copy.size() * sizeof(float)));
    }
    ::close(fd);
  }
  report(st);
}
BENCHMARK(BM_CopyAndWriteBaseline);

}  // namespace

BENCHMARK_MAIN();

// Speed and memory of the upload encoder on long 16 kHz recordings.
//  - BM_EncodeVsBare/<ch>: a 10-minute file to Ogg Opus ("x_realtime": audio seconds per second),
//    against a bare opus_encode loop over the same samples in memory with the same settings
//    ("ratio_cpu", "ratio_wall": encoder / bare; goal at most 1.1).
//  - BM_PeakRss/<minutes>: peak resident memory of a fresh process that encodes a file of that
//    length (goal: the same for 1 and 10 minutes).
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "upload/encoder.h"

namespace {

namespace fs = std::filesystem;
using quorvel::upload::encoder::encode_wav_to_ogg_opus;
using quorvel::upload::encoder::EncoderParams;

fs::path g_dir;
std::string g_self;

// Speech-like test signal: a few drifting tones with syllable-rate envelope plus some noise.
std::vector<int16_t> signal(size_t frames, int channels) {
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0, 300);
  std::vector<int16_t> s(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / 16000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    for (int c = 0; c < channels; ++c) {
      const double f = 180 + 40 * c + 30 * std::sin(2 * M_PI * 0.3 * t);
      double v = env * (4000 * std::sin(2 * M_PI * f * t) + 1500 * std::sin(2 * M_PI * 3.1 * f * t)) + noise(rng);
      s[i * size_t(channels) + size_t(c)] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
    }
  }
  return s;
}

fs::path wav_file(int minutes, int channels) {
  fs::path p = g_dir / ("rec-" + std::to_string(minutes) + "m-" + std::to_string(channels) + "ch.wav");
  if (fs::exists(p)) return p;
  const auto s = signal(size_t(minutes) * 60 * 16000, channels);
  const uint32_t data = uint32_t(s.size() * 2);
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4), u32(36 + data), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(uint16_t(channels));
  u32(16000), u32(16000 * 2 * uint32_t(channels)), u16(uint16_t(2 * channels)), u16(16), f.write("data", 4), u32(data);
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(data));
  return p;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// opus_encode alone over the same samples, in memory, with the encoder's settings.
int64_t bare_encode(const std::vector<int16_t>& s, int ch) {
  std::vector<unsigned char> packet(EncoderParams::kMaxPacketBytes);
  const size_t frame = size_t(EncoderParams::kFrameSamples) * size_t(ch);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(EncoderParams::kSampleRate, ch, EncoderParams::kApplication, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(EncoderParams::kBitratePerChannel * ch));
  int64_t bytes = 0;
  for (size_t off = 0; off + frame <= s.size(); off += frame)
    bytes += opus_encode(enc, s.data() + off, EncoderParams::kFrameSamples, packet.data(), int(packet.size()));
  opus_encoder_destroy(enc);
  return bytes;
}

// Each iteration encodes the 10-minute file and then runs the bare loop, so both see the same
// machine load; the ratios compare their summed thread CPU and wall times.
void BM_EncodeVsBare(benchmark::State& state) {
  const int ch = int(state.range(0));
  const auto path = wav_file(10, ch);
  const auto samples = signal(size_t(10) * 60 * 16000, ch);
  double enc_cpu = 0, enc_wall = 0, bare_cpu = 0, bare_wall = 0;
  for (auto _ : state) {
    double c0 = thread_cpu_seconds(), w0 = wall_seconds();
    auto r = encode_wav_to_ogg_opus(path);
    double c1 = thread_cpu_seconds(), w1 = wall_seconds();
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(bare_encode(samples, ch));
    double c2 = thread_cpu_seconds(), w2 = wall_seconds();
    enc_cpu += c1 - c0, enc_wall += w1 - w0, bare_cpu += c2 - c1, bare_wall += w2 - w1;
    state.SetIterationTime(w1 - w0);
  }
  const double n = double(state.iterations());
  state.counters["x_realtime"] = 600.0 * n / enc_wall;
  state.counters["x_realtime_cpu"] = 600.0 * n / enc_cpu;
  state.counters["ratio_cpu"] = enc_cpu / bare_cpu;
  state.counters["ratio_wall"] = enc_wall / bare_wall;
  state.counters["out_kib"] = double(fs::file_size(fs::path(path).replace_extension("ogg"))) / 1024;
}

// Peak resident memory (VmHWM, KiB) of a fresh process that encodes `path`, or of one that only
// starts when `path` is empty.
long child_peak_rss(const std::string& path) {
  const std::string cmd = "'" + g_self + "' --encode-for-rss '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long kib = -1;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  return ::pclose(p) == 0 ? kib : -1;
}

void BM_PeakRss(benchmark::State& state) {
  const int minutes = int(state.range(0));
  const auto path = wav_file(minutes, 2);
  long rss = 0, idle = 0;
  for (auto _ : state) {
    rss = child_peak_rss(path.string());
    idle = child_peak_rss("");
  }
  if (rss < 0 || idle < 0) state.SkipWithError("child failed");
  state.counters["peak_rss_kib"] = double(rss);
  state.counters["startup_rss_kib"] = double(idle);
}

BENCHMARK(BM_EncodeVsBare)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakRss)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

long vm_hwm_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--encode-for-rss") == 0) {
    if (argv[2][0] != '\0' && !encode_wav_to_ogg_opus(argv[2])) return 1;
    std::printf("%ld\n", vm_hwm_kib());
    return 0;
  }
  g_self = fs::read_symlink("/proc/self/exe").string();
  g_dir = fs::temp_directory_path() / ("qv-bench-encoder-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}

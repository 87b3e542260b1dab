// What a running recording costs in CPU time, against bare `parec` clients of the same streams,
// measured in alternating rounds of one run against the session's sound daemon. Run it inside
// scripts/test-session: tones play into the virtual microphone's feed and into the default sink
// throughout, so every stream carries signal.
//
//   scripts/test-session build/bench_recording_cost [--seconds 20] [--rounds 5]
//
// A round measures, for mic only and for mic + system audio, (a) the recorder from its start to
// the end of its stop (the real PulseAudio host, capture threads and writer) and (b) one `parec`
// per stream in the recorder's format, from spawn to exit, writing to /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/host.h"
#include "audio/recorder.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return cpu_seconds(u);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

uint64_t field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 10);
}

uint64_t switches(const fs::path& status_file) {
  const std::string s = slurp(status_file);
  return field(s, "voluntary_ctxt_switches") + field(s, "nonvoluntary_ctxt_switches");
}

// Per thread name: nanoseconds on a CPU and context switches, summed over the threads of that name.
struct ThreadUse {
  double cpu = 0;
  uint64_t wakes = 0;
};
std::map<std::string, ThreadUse> threads_now() {
  std::map<std::string, ThreadUse> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string name = slurp(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    auto& t = out[name];
    t.cpu += double(std::strtoull(slurp(e.path() / "schedstat").c_str(), nullptr, 10)) / 1e9;
    t.wakes += switches(e.path() / "status");
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, bool own_group) {
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// A sine tone played into a sink for the whole run.
pid_t feed(const std::string& sink, int channels, int hz) {
  return spawn({"/bin/sh", "-c",
                fmt::format("sox -q -n -t raw -r 48000 -e signed -b 16 -c {0} - synth 7200 sine {2} vol 0.5 | "
                            "pacat -p -d {1} --format=s16le --rate=48000 --channels={0}",
                            channels, sink, hz)},
               true);
}

struct Sample {
  double cpu = 0;      // seconds of CPU over the round
  double wakes = 0;    // context switches per second
  std::map<std::string, ThreadUse> per_thread;
};

std::string rate_args(const audio::StreamConfig& c) {
  return fmt::format("--format={} --rate={} --channels={}", c.format == audio::SampleFormat::I16 ? "s16le" : "float32le",
                     c.sample_rate, c.channels);
}

// parec asks for the fragment the recorder asks for, so both read the same streams the same way.
unsigned parec_latency_ms = audio::kCaptureFragmentMs;

Sample run_parec(const std::vector<std::pair<std::string, audio::StreamConfig>>& streams, double seconds) {
  std::vector<pid_t> pids;
  for (auto& [dev, cfg] : streams) {
    std::vector<std::string> argv{"parec", "-d", dev};
    if (parec_latency_ms > 0) argv.push_back(fmt::format("--latency-msec={}", parec_latency_ms));
    std::string fmt_args = rate_args(cfg);
    for (size_t at = 0; at < fmt_args.size();) {
      size_t sp = fmt_args.find(' ', at);
      argv.push_back(fmt_args.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      at = sp == std::string::npos ? fmt_args.size() : sp + 1;
    }
    pids.push_back(spawn(argv, false));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Sample s;
  for (pid_t p : pids) s.wakes += double(switches(fmt::format("/proc/{}/status", p))) / seconds;
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) {
    int st = 0;
    rusage u{};
    wait4(p, &st, 0, &u);
    s.cpu += cpu_seconds(u);
  }
  return s;
}

Sample run_recorder(const fs::path& dir, bool system_audio, double seconds) {
  auto host = audio::make_pulse_host();
  const double before = self_cpu(RUSAGE_SELF);
  auto r = audio::recorder::Recorder::start(host, "bench", dir / "recordings" / "bench.wav", std::nullopt, system_audio);
  if (!r) {
    std::fprintf(stderr, "recorder start failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  // The main thread's reading of /proc is not the recorder's cost.
  double probe = self_cpu(RUSAGE_THREAD);
  auto t0 = threads_now();
  probe = self_cpu(RUSAGE_THREAD) - probe;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double probe2 = self_cpu(RUSAGE_THREAD);
  auto t1 = threads_now();
  probe += self_cpu(RUSAGE_THREAD) - probe2;
  auto n = (*r)->stop();
  if (!n) {
    std::fprintf(stderr, "recorder stop failed: %s\n", n.error().display().c_str());
    std::exit(1);
  }
  Sample s;
  s.cpu = self_cpu(RUSAGE_SELF) - before - probe;
  for (auto& [name, use] : t1) {
    if (name == "bench_recording") continue;
    ThreadUse d{use.cpu - t0[name].cpu, use.wakes - t0[name].wakes};
    s.per_thread[name] = d;
    s.wakes += double(d.wakes) / seconds;
  }
  r->reset();
  fs::remove(dir / "recordings" / "bench.wav");
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadavg() {
  std::string s = slurp("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int rounds = 5;
  std::string profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--profile") profile = argv[i + 1];  // one recorder round, "mic" or "system", for perf/strace
    else if (a == "--parec-latency-msec") parec_latency_ms = unsigned(std::atoi(argv[i + 1]));  // 0: parec's own
  }
  if (std::getenv("PULSE_SERVER") || std::system("pactl info >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "no sound daemon of the test session: run inside scripts/test-session\n");
    return 2;
  }
  auto host = audio::make_pulse_host();
  auto in = host->default_input_device();
  auto out = host->default_output_device();
  if (!in || !out) {
    std::fprintf(stderr, "no default microphone or output\n");
    return 2;
  }
  const auto mic_cfg = *in->default_input_config();
  const auto sys_cfg = *out->default_output_config();

  std::string t = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) return 1;
  const fs::path dir = t;
  const pid_t mic_feed = feed("micfeed", 1, 440);
  const pid_t sys_feed = feed("@DEFAULT_SINK@", 2, 660);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the tones reach the sinks

  if (!profile.empty()) {
    const Sample s = run_recorder(dir, profile == "system", seconds);
    std::printf("recorder %s: %.3f %% of a core\n", profile.c_str(), 100.0 * s.cpu / seconds);
    for (auto& [name, use] : s.per_thread)
      std::printf("  %s %.3f %% (%.1f switches/s)\n", name.c_str(), 100.0 * use.cpu / seconds, double(use.wakes) / seconds);
    kill(-mic_feed, SIGTERM);
    kill(-sys_feed, SIGTERM);
    waitpid(mic_feed, nullptr, 0);
    waitpid(sys_feed, nullptr, 0);
    fs::remove_all(dir);
    return 0;
  }
  std::printf("recording cost: %d rounds of %.0f s, capture fragment %u ms, parec latency %s, load average before %s, "
              "%u cores\n",
              rounds, seconds, audio::kCaptureFragmentMs,
              parec_latency_ms ? fmt::format("{} ms", parec_latency_ms).c_str() : "its default", loadavg().c_str(),
              std::thread::hardware_concurrency());
  const std::vector<std::pair<std::string, audio::StreamConfig>> mic_only{{"@DEFAULT_SOURCE@", mic_cfg}};
  const std::vector<std::pair<std::string, audio::StreamConfig>> both{{"@DEFAULT_SOURCE@", mic_cfg},
                                                                      {"@DEFAULT_MONITOR@", sys_cfg}};
  struct Series {
    std::vector<double> cpu, wakes;
  };
  std::map<std::string, Series> series;
  std::map<std::string, std::map<std::string, std::vector<double>>> thread_cpu, thread_wakes;
  auto add = [&](const std::string& k, const Sample& s) {
    series[k].cpu.push_back(100.0 * s.cpu / seconds);
    series[k].wakes.push_back(s.wakes);
    for (auto& [name, use] : s.per_thread) {
      thread_cpu[k][name].push_back(100.0 * use.cpu / seconds);
      thread_wakes[k][name].push_back(double(use.wakes) / seconds);
    }
    std::printf("  %-16s %6.3f %% of a core, %7.1f switches/s\n", k.c_str(), 100.0 * s.cpu / seconds, s.wakes);
    std::fflush(stdout);
  };
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (load %s)\n", r + 1, loadavg().c_str());
    // Alternate the order so that neither side always runs first.
    for (int k = 0; k < 2; ++k) {
      const bool recorder_first = (r + k) % 2 == 0;
      const bool sys = k == 1;
      const std::string tag = sys ? "mic+system" : "mic";
      for (int j = 0; j < 2; ++j) {
        if ((j == 0) == recorder_first) add("recorder " + tag, run_recorder(dir, sys, seconds));
        else add("parec " + tag, run_parec(sys ? both : mic_only, seconds));
      }
    }
  }
  kill(-mic_feed, SIGTERM);
  kill(-sys_feed, SIGTERM);
  waitpid(mic_feed, nullptr, 0);
  waitpid(sys_feed, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("\nmedians over %d rounds (load average after %s)\n", rounds, loadavg().c_str());
  for (const std::string tag : {"mic", "mic+system"}) {
    const auto& rec = series["recorder " + tag];
    const auto& bare = series["parec " + tag];
    const double rc = median(rec.cpu), bc = median(bare.cpu);
    std::printf("%-10s recorder %6.3f %% (%6.1f switches/s)  parec %6.3f %% (%6.1f switches/s)  ratio %.2fx\n",
                tag.c_str(), rc, median(rec.wakes), bc, median(bare.wakes), rc / bc);
    std::string parts;
    for (auto& [name, v] : thread_cpu["recorder " + tag])
      parts += fmt::format(" {} {:.3f} % ({:.1f}/s)", name, median(v), median(thread_wakes["recorder " + tag][name]));
    std::printf("           recorder threads (steady state):%s\n", parts.c_str());
  }
  return 0;
}

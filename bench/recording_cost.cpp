// What a running recording costs in CPU time, against bare `parec` clients of the same streams,
// measured side by side against the session's sound daemon. Run it inside scripts/test-session:
// tones play into the virtual microphone's feed and into the default sink throughout, so every
// stream carries signal.
//
//   scripts/test-session build/bench_recording_cost [--seconds 30] [--rounds 5]
//
// A round measures, for mic only and for mic + system audio, in the same window: (a) the recorder
// from its start to the end of its stop (the real PulseAudio host, capture threads and writer) and
// (b) one `parec` per stream, in the recorder's format and with the fragment the recorder asks
// for, from spawn to exit, writing to /dev/null. Equal fragments keep the two from changing each
// other's delivery. The result is the median over the rounds of recorder / parec.
//
// The recorder runs on one CPU and the bare clients on another (the last two the bench may use,
// or --cpus A,B), swapped every round. Left to the scheduler (--cpus none) the ratio measured
// placement more than work: the daemon woke the recorder's capture thread onto its own CPU for
// nearly every fragment (30-40 migrations a second) and parec mostly where it sat (5-20), and one
// round's ratio ranged from 0.6x to 1.9x on an idle machine. They do not share one CPU, where the one woken second
// would find the library's code in a warm cache. The tone feeds are not pinned.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  double wakes = 0;
};
std::map<std::string, ThreadUse> threads_now() {
  std::map<std::string, ThreadUse> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string name = slurp(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    auto& t = out[name];
    t.cpu += double(std::strtoull(slurp(e.path() / "schedstat").c_str(), nullptr, 10)) / 1e9;
    t.wakes += double(switches(e.path() / "status"));
  }
  return out;
}

void pin(pid_t who, int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(who, sizeof one, &one) != 0) {
    std::fprintf(stderr, "cannot pin to CPU %d\n", cpu);
    std::exit(2);
  }
}

pid_t spawn(const std::vector<std::string>& argv, bool own_group, int cpu = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    pin(0, cpu);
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
  double cpu = 0;    // CPU seconds per second of the round
  double wakes = 0;  // context switches per second
  std::map<std::string, ThreadUse> per_thread;
};

std::string rate_args(const audio::StreamConfig& c) {
  return fmt::format("--format={} --rate={} --channels={}",
                     c.format == audio::SampleFormat::I16 ? "s16le" : "float32le", c.sample_rate, c.channels);
}

// parec asks for the fragment the recorder asks for, so both read the same streams the same way.
unsigned parec_latency_ms = audio::kCaptureFragmentMs;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Bare {
  std::vector<pid_t> pids;
  Clock::time_point spawned;
};

Bare start_parec(const std::vector<std::pair<std::string, audio::StreamConfig>>& streams, int cpu) {
  Bare b{{}, Clock::now()};
  for (auto& [dev, cfg] : streams) {
    std::vector<std::string> argv{"parec", "-d", dev};
    if (parec_latency_ms > 0) argv.push_back(fmt::format("--latency-msec={}", parec_latency_ms));
    std::string fmt_args = rate_args(cfg);
    for (size_t at = 0; at < fmt_args.size();) {
      size_t sp = fmt_args.find(' ', at);
      argv.push_back(fmt_args.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      at = sp == std::string::npos ? fmt_args.size() : sp + 1;
    }
    b.pids.push_back(spawn(argv, false, cpu));
  }
  return b;
}

Sample finish_parec(const Bare& b) {
  Sample s;
  double switched = 0;
  for (pid_t p : b.pids) switched += double(switches(fmt::format("/proc/{}/status", p)));
  for (pid_t p : b.pids) kill(p, SIGTERM);
  for (pid_t p : b.pids) {
    int st = 0;
    rusage u{};
    wait4(p, &st, 0, &u);
    s.cpu += cpu_seconds(u);
  }
  const double wall = seconds_since(b.spawned);
  s.cpu /= wall;
  s.wakes = switched / wall;
  return s;
}

// The recorder's threads inherit the CPU of the thread that starts it.
Sample run_recorder(const fs::path& dir, bool system_audio, double seconds, int cpu, const cpu_set_t& everywhere) {
  pin(0, cpu);
  auto host = audio::make_pulse_host();
  const auto started = Clock::now();
  const double before = self_cpu(RUSAGE_SELF);
  auto r =
      audio::recorder::Recorder::start(host, "bench", dir / "recordings" / "bench.wav", std::nullopt, system_audio);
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
  s.cpu = (self_cpu(RUSAGE_SELF) - before - probe) / seconds_since(started);
  for (auto& [name, use] : t1) {
    if (name == "bench_recording") continue;
    ThreadUse d{(use.cpu - t0[name].cpu) / seconds, (use.wakes - t0[name].wakes) / seconds};
    s.per_thread[name] = d;
    s.wakes += d.wakes;
  }
  r->reset();
  sched_setaffinity(0, sizeof everywhere, &everywhere);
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
  double seconds = 30;
  int rounds = 5;
  std::string profile;
  int cpu_a = -1, cpu_b = -1;
  bool pinned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--profile") profile = argv[i + 1];  // one recorder round, "mic" or "system", for perf/strace
    else if (a == "--cpus") {                          // "A,B", or "none" to leave placement to the scheduler
      if (std::string(argv[i + 1]) == "none") pinned = false;
      else if (std::sscanf(argv[i + 1], "%d,%d", &cpu_a, &cpu_b) != 2) return 2;
    } else if (a == "--parec-latency-msec") parec_latency_ms = unsigned(std::atoi(argv[i + 1]));  // 0: parec's own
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

  std::string t = (fs::temp_directory_path() / "quorvel-bench-recording-XXXXXX").string();
  if (!mkdtemp(t.data())) return 1;
  const fs::path dir = t;
  const pid_t mic_feed = feed("micfeed", 1, 440);
  const pid_t sys_feed = feed("@DEFAULT_SINK@", 2, 660);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the tones reach the sinks

  cpu_set_t everywhere;
  CPU_ZERO(&everywhere);
  sched_getaffinity(0, sizeof everywhere, &everywhere);
  if (pinned && cpu_a < 0)
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpu_a < 0; --c)
      if (CPU_ISSET(c, &everywhere)) {
        if (cpu_b < 0) cpu_b = c;
        else cpu_a = c;
      }
  if (pinned && cpu_a < 0) {
    std::fprintf(stderr, "two CPUs are needed to keep the recorder and the bare clients apart; use --cpus none\n");
    return 2;
  }
  if (!pinned) cpu_a = cpu_b = -1;

  if (!profile.empty()) {
    const Sample s = run_recorder(dir, profile == "system", seconds, cpu_a, everywhere);
    std::printf("recorder %s: %.3f %% of a core\n", profile.c_str(), 100.0 * s.cpu);
    for (auto& [name, use] : s.per_thread)
      std::printf("  %s %.3f %% (%.1f switches/s)\n", name.c_str(), 100.0 * use.cpu, use.wakes);
    rounds = 0;
  }
  if (rounds > 0)
    std::printf(
        "recording cost: %d rounds of %.0f s, capture fragment %u ms, parec latency %s, load average before %s, "
        "%u cores, %s\n",
        rounds, seconds, audio::kCaptureFragmentMs,
        parec_latency_ms ? fmt::format("{} ms", parec_latency_ms).c_str() : "its default", loadavg().c_str(),
        std::thread::hardware_concurrency(),
        pinned ? fmt::format("recorder and parec on CPUs {} and {}, swapped each round", cpu_a, cpu_b).c_str()
               : "not pinned");
  const std::vector<std::pair<std::string, audio::StreamConfig>> mic_only{{"@DEFAULT_SOURCE@", mic_cfg}};
  const std::vector<std::pair<std::string, audio::StreamConfig>> both{{"@DEFAULT_SOURCE@", mic_cfg},
                                                                      {"@DEFAULT_MONITOR@", sys_cfg}};
  // Per mode: the recorder's and the bare clients' share of a core, their ratio, and the recorder's
  // threads, one value per round. Both run in the same window, so a change of load hits both alike.
  struct Series {
    std::vector<double> rec, bare, ratio, rec_wakes, bare_wakes;
    std::map<std::string, std::vector<double>> thread_cpu, thread_wakes;
  };
  std::map<std::string, Series> series;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (load %s)\n", r + 1, loadavg().c_str());
    for (int k = 0; k < 2; ++k) {
      const bool sys = (r + k) % 2 == 1;  // alternate which mode goes first
      const std::string tag = sys ? "mic+system" : "mic";
      const int rec_cpu = r % 2 ? cpu_b : cpu_a, bare_cpu = r % 2 ? cpu_a : cpu_b;
      const Bare bare = start_parec(sys ? both : mic_only, bare_cpu);
      const Sample rec = run_recorder(dir, sys, seconds, rec_cpu, everywhere);
      const Sample b = finish_parec(bare);
      auto& se = series[tag];
      se.rec.push_back(100.0 * rec.cpu);
      se.bare.push_back(100.0 * b.cpu);
      se.ratio.push_back(rec.cpu / b.cpu);
      se.rec_wakes.push_back(rec.wakes);
      se.bare_wakes.push_back(b.wakes);
      for (auto& [name, use] : rec.per_thread) {
        se.thread_cpu[name].push_back(100.0 * use.cpu);
        se.thread_wakes[name].push_back(use.wakes);
      }
      std::printf("  %-10s recorder %6.3f %% (%6.1f switches/s)  parec %6.3f %% (%6.1f switches/s)  ratio %.2fx\n",
                  tag.c_str(), 100.0 * rec.cpu, rec.wakes, 100.0 * b.cpu, b.wakes, rec.cpu / b.cpu);
      std::fflush(stdout);
    }
  }
  kill(-mic_feed, SIGTERM);
  kill(-sys_feed, SIGTERM);
  waitpid(mic_feed, nullptr, 0);
  waitpid(sys_feed, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (rounds == 0) return 0;

  std::printf("\nmedians over %d rounds (load average after %s)\n", rounds, loadavg().c_str());
  for (const std::string tag : {"mic", "mic+system"}) {
    auto& se = series[tag];
    std::printf("%-10s recorder %6.3f %% (%6.1f switches/s)  parec %6.3f %% (%6.1f switches/s)  ratio %.2fx\n",
                tag.c_str(), median(se.rec), median(se.rec_wakes), median(se.bare), median(se.bare_wakes),
                median(se.ratio));
    std::string parts;
    for (auto& [name, v] : se.thread_cpu)
      parts += fmt::format(" {} {:.3f} % ({:.1f}/s)", name, median(v), median(se.thread_wakes[name]));
    std::printf("           recorder threads (steady state):%s\n", parts.c_str());
  }
  return 0;
}

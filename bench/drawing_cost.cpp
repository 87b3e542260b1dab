// How the web view draws, and what that costs: the real program in its window against baselines
// measured in the same run. "The engine's default" is the program with
// QUORVEL_HARDWARE_ACCELERATION=default, which leaves the web view's policy as the engine sets it.
//  1. The recording view started from the window, against a bare WebKitGTK window of the same
//     size that shows only the view's footer (bench_bare_footer) with the engine's defaults. By
//     turns. Goal: at most 0.5x.
//  2. The sign-in card with its address field focused, in the first seconds after a key (the
//     caret blinks) and past the caret's rest, against the same card drawn the engine's default
//     way. One program at a time in the active window, by turns. Goal: at most 1.0x each.
//  3. Start to the painted sign-in card (wall time; CPU beside it), and the open library at idle,
//     against the engine's default. Starts by turns; the libraries both at once. Goal: 1.05x.
//  4. The library's 50 rows scrolled from top to bottom by the arrow key: the CPU of the scroll,
//     by turns, against the engine's default. Goal: not above 1.0x.
//
// Needs the desktop session and the test build (cmake -DQUORVEL_BENCH=ON); a few minutes:
//   scripts/test-session build/bench_drawing_cost [seconds per measurement, default 20] [rounds, default 2]
//                                                 [parts: card,start,library,recording; default all]
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/webdriver.h"
#include "support/window_cost.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvel::bench::Arm;
using quorvel::bench::loadavg;
using quorvel::bench::runtime_between;
using quorvel::bench::thread_runtimes;
using quorvel::testing::FakeServer;

constexpr const char* kOverride = "QUORVEL_HARDWARE_ACCELERATION";
// The desktop's caret rest time (gtk-cursor-blink-timeout) is 10 s unless it says otherwise.
constexpr auto kCaretRest = 10s;

struct Ratio {
  std::string what;
  double goal;
  double ours = 0, base = 0;
  void print() const {
    const double r = base > 0 ? ours / base : 0;
    fmt::print("ratio {}: {:.2f}x (goal: at most {:.2f}x) {}\n", what, r, goal,
               base > 0 && r <= goal ? "met" : "NOT MET");
  }
};

// CPU seconds of the trees under `pids` over the same `span`, one figure each.
std::vector<double> cpu_over(const std::vector<pid_t>& pids, std::chrono::seconds span) {
  std::vector<std::map<pid_t, double>> before;
  for (pid_t p : pids) before.push_back(thread_runtimes(p));
  std::this_thread::sleep_for(span);
  std::vector<double> used;
  for (size_t i = 0; i < pids.size(); ++i) used.push_back(runtime_between(before[i], thread_runtimes(pids[i])));
  return used;
}

// Two programs measured at once each run on half of the CPUs, so that neither takes the other's
// time: a composited frame that waits for a CPU is dropped, and a starved program looks cheap.
// What is started inside `start` (and so its processes) keeps to the half `half` names.
template <class F>
auto on_half(int half, F&& start) {
  cpu_set_t all, part;
  CPU_ZERO(&part);
  sched_getaffinity(0, sizeof all, &all);
  const int n = CPU_COUNT(&all);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && seen < n; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      if (n < 2 || (seen < n / 2) == (half == 0)) CPU_SET(cpu, &part);
      ++seen;
    }
  sched_setaffinity(0, sizeof part, &part);
  auto result = start();
  sched_setaffinity(0, sizeof all, &all);
  return result;
}

double pct(double cpu_s, std::chrono::seconds span) { return 100.0 * cpu_s / static_cast<double>(span.count()); }

// The bare footer window, a process of its own (its web view's processes under it).
pid_t start_bare_footer(const fs::path& program) {
  std::string path = program.string(), w = "760", h = "640";
  char* args[] = {path.data(), w.data(), h.data(), nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ) == 0 ? pid : -1;
}

struct Ended {
  pid_t pid;
  ~Ended() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// 1. The recording view of `arm` against the bare footer, by turns: the bare window runs only in
// its own turns, and each is measured with the whole machine to itself (the recording goes on
// beside the bare window's turn). At once on half of the CPUs each, the bare window's GL
// compositor costs less than it does alone, which would flatter the baseline's side.
bool recording_view(const fs::path& dir, Arm& arm, int seconds, int rounds, Ratio& ratio) {
  quorvel::test::WebDriver& d = *arm.driver;
  if (!d.click(d.wait_xpath(quorvel::test::button("Aufnahme starten") + "[not(@disabled)]")) ||
      d.wait_for("/ [KM]B$/.test(document.querySelector('.rec-size')?.textContent)") != json(true))
    return false;
  // The program was started on half of the CPUs beside another; now it has them all.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  for (const auto& [tid, ns] : thread_runtimes(arm.pid)) sched_setaffinity(tid, sizeof all, &all);
  // Past the title caret's rest.
  std::this_thread::sleep_for(kCaretRest + 5s);
  const auto span = std::chrono::seconds(seconds);
  for (int round = 1; round <= rounds; ++round)
    for (const int which : {(round + 1) % 2, round % 2}) {
      double used = 0;
      if (which == 0) {
        used = cpu_over({arm.pid}, span)[0];
      } else {
        const Ended bare{start_bare_footer(dir / "bench_bare_footer")};
        if (bare.pid <= 0) return false;
        // Its start is not what is measured.
        std::this_thread::sleep_for(5s);
        used = cpu_over({bare.pid}, span)[0];
      }
      fmt::print("recording view  round {} {:<15}: {:6.1f}% of one core (load {})\n", round,
                 which ? "bare footer" : "program", pct(used, span), loadavg());
      std::fflush(stdout);
      (which ? ratio.base : ratio.ours) += used;
    }
  return true;
}

// 2. The sign-in card, its address field focused: while the caret blinks, then past its rest.
bool focused_card(FakeServer& server, int seconds, int rounds, Ratio& blinking, Ratio& rested) {
  Arm arms[2];
  arms[1].env = {{kOverride, "default"}};
  for (Arm& a : arms)
    if (!a.start(server) || a.driver->wait_css("#ob-email").empty()) return false;
  const auto span = std::chrono::seconds(std::min<int>(seconds, kCaretRest.count() - 2));
  for (int round = 1; round <= rounds; ++round)
    for (const int which : {(round + 1) % 2, round % 2}) {
      Arm& a = arms[which];
      if (!quorvel::bench::activate(a) ||
          a.driver->run_async("document.querySelector('#ob-email').focus(); done(true);") != json(true))
        return false;
      // A real key wakes the caret (the driver's input does not pass the window's key signals).
      const auto woken = std::chrono::steady_clock::now();
      if (std::system("xdotool key End") != 0) return false;
      std::this_thread::sleep_for(1s);
      const double blink = cpu_over({a.pid}, span)[0];
      std::this_thread::sleep_until(woken + kCaretRest + 3s);
      const double rest = cpu_over({a.pid}, std::chrono::seconds(seconds))[0];
      if (a.driver->run_async("done(document.activeElement?.id === 'ob-email' && document.hasFocus());") != json(true))
        return false;
      fmt::print("focused card    round {} {:<15}: blinking {:6.3f}%, at rest {:6.3f}% of one core (load {})\n", round,
                 which ? "engine default" : "chosen", pct(blink, span), pct(rest, std::chrono::seconds(seconds)),
                 loadavg());
      std::fflush(stdout);
      (which ? blinking.base : blinking.ours) += blink / static_cast<double>(span.count());
      (which ? rested.base : rested.ours) += rest;
    }
  return true;
}

// 3a. From the start to the painted sign-in card: wall time, and the CPU the start took.
bool start_to_card(FakeServer& server, int rounds, Ratio& wall, Ratio& cpu) {
  for (int round = 1; round <= 2 * rounds; ++round)
    for (const int which : {(round + 1) % 2, round % 2}) {
      Arm a;
      if (which) a.env = {{kOverride, "default"}};
      const auto t0 = std::chrono::system_clock::now();
      if (!a.start(server)) return false;
      json painted;
      const bool seen = quorvel::test::eventually(
          [&] {
            painted = a.driver->run_async(
                "if (!document.querySelector('#ob-email')) done(0);"
                "else requestAnimationFrame(() => requestAnimationFrame(() => done(Date.now())));");
            return painted.is_number() && painted.get<double>() > 0;
          },
          60s, 5ms);
      if (!seen) return false;
      const double cpu_s = quorvel::bench::sum(quorvel::bench::tree_cpu(a.pid));
      const double ms =
          painted.get<double>() - std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
      fmt::print("start           round {} {:<15}: painted card after {:6.0f} ms, {:5.2f} s of CPU (load {})\n", round,
                 which ? "engine default" : "chosen", ms, cpu_s, loadavg());
      std::fflush(stdout);
      (which ? wall.base : wall.ours) += ms;
      (which ? cpu.base : cpu.ours) += cpu_s;
    }
  return true;
}

// The scroller that holds the library's rows.
constexpr const char* kScroller =
    "let s = document.querySelector('.v-row');"
    "while (s && !(s.scrollHeight > s.clientHeight && getComputedStyle(s).overflowY !== 'visible')) s = "
    "s.parentElement;"
    "s = s ?? document.scrollingElement;";

// 3b and 4. Two open libraries idle at once; then each scrolled by the keyboard, by turns. Both
// start signed out (the sign-in is kept in the session's keyring), then sign in.
bool library(FakeServer& server, int seconds, int rounds, Arm (&arms)[2], Ratio& idle, Ratio& scroll) {
  arms[1].env = {{kOverride, "default"}};
  for (int i : {0, 1})
    if (!on_half(i, [&] { return arms[i].start(server, true); }) || arms[i].driver->wait_css("#ob-email").empty())
      return false;
  for (Arm& a : arms)
    if (!quorvel::bench::sign_in(a, server)) return false;
  std::this_thread::sleep_for(5s);
  const auto span = std::chrono::seconds(seconds);
  for (int round = 1; round <= rounds; ++round) {
    const auto used = cpu_over({arms[0].pid, arms[1].pid}, span);
    fmt::print("library idle    round {}: chosen {:6.3f}%, engine default {:6.3f}% of one core (load {})\n", round,
               pct(used[0], span), pct(used[1], span), loadavg());
    std::fflush(stdout);
    idle.ours += used[0];
    idle.base += used[1];
  }
  for (int round = 1; round <= rounds; ++round)
    for (const int which : {(round + 1) % 2, round % 2}) {
      Arm& a = arms[which];
      quorvel::test::WebDriver& d = *a.driver;
      if (!quorvel::bench::activate(a) ||
          d.run_async(std::string(kScroller) +
                      "s.scrollTop = 0; document.querySelector('.v-row').focus(); done(true);") != json(true))
        return false;
      std::this_thread::sleep_for(2s);
      const auto r0 = thread_runtimes(a.pid);
      int presses = 0;
      const std::string at_end = std::string(kScroller) + "done(s.scrollTop + s.clientHeight >= s.scrollHeight - 1);";
      while (d.run_async(at_end) != json(true) && presses < 400) {
        if (std::system("xdotool key --delay 50 Down Down Down Down Down Down Down Down Down Down") != 0) return false;
        presses += 10;
      }
      std::this_thread::sleep_for(1s);
      const double used = runtime_between(r0, thread_runtimes(a.pid));
      fmt::print("library scroll  round {} {:<15}: {} key presses to the end, {:5.2f} s of CPU (load {})\n", round,
                 which ? "engine default" : "chosen", presses, used, loadavg());
      std::fflush(stdout);
      (which ? scroll.base : scroll.ours) += used;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the desktop session: scripts/test-session %s\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  // A part measured again on its own, in a quieter moment.
  const std::string parts = argc > 3 ? argv[3] : "card,start,library,recording";
  const auto wanted = [&](std::string_view part) { return parts.find(part) != std::string::npos; };
  const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
  // Less disturbed by whatever else the machine runs (where allowed).
  setpriority(PRIO_PROCESS, 0, -10);
  FakeServer server(FakeServer::Options{.keep_alive = true});
  quorvel::bench::seed(server);

  Ratio recording{"recording view / bare footer with the engine's defaults", 0.5};
  Ratio blinking{"focused card, caret blinking / engine's default", 1.0};
  Ratio rested{"focused card, caret at rest / engine's default", 1.0};
  Ratio start_wall{"start to the painted card, wall time / engine's default", 1.05};
  Ratio start_cpu{"start to the painted card, CPU / engine's default (no goal)", 1e9};
  Ratio idle{"library open at idle / engine's default", 1.05};
  Ratio scroll{"library scrolled by the keyboard, CPU / engine's default", 1.0};
  // Signed out first: a sign-in stays in the session's keyring for every program started later.
  bool ok = !wanted("card") || focused_card(server, seconds, rounds, blinking, rested);
  ok = (!wanted("start") || start_to_card(server, rounds, start_wall, start_cpu)) && ok;
  // The recording view starts from a library that is open.
  Arm arms[2];
  if (wanted("library") || wanted("recording")) ok = library(server, seconds, rounds, arms, idle, scroll) && ok;
  arms[1].driver.reset();
  ok = ok && (!wanted("recording") || recording_view(dir, arms[0], seconds, rounds, recording));
  fmt::print("\n");
  for (const Ratio* r : {&recording, &blinking, &rested, &start_wall, &start_cpu, &idle, &scroll})
    if (r->base > 0) r->print();
  if (!ok) std::fprintf(stderr, "a part of the benchmark could not be measured\n");
  return ok ? 0 : 1;
}

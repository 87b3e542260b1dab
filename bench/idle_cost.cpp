// What the program costs while nothing happens: the real program in its window, signed in against
// the local HTTPS server holding 200 recordings with the library open, beside the same program at
// the sign-in card. Both run at the same time and are measured over the same interval as the CPU
// time of their whole process trees (the program and the web view's helper processes), read from
// /proc. The signed-out program is the baseline; the goal is an open library at most 2x its cost.
//
// Then a text field left focused: the sign-in card with its address field focused, and the
// recording view with its title field focused, each beside the same view with nothing focused.
// One program at a time, so that its window is the active one (a caret is shown and blinks only
// there); focused and not by turns, each measured once the caret's rest time has passed without
// input. The goal: at most 1.1x for both. Give it an even number of rounds.
//
// Needs the desktop session and the test build (cmake -DQUORVEL_BENCH=ON):
//   scripts/test-session build/bench_idle_cost [seconds per round, default 60] [rounds, default 1]
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_pki.h"
#include "support/webdriver.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::test::eventually;
using quorvel::test::has_env;
using quorvel::test::WebDriver;
using quorvel::test::WindowTestFolder;
using quorvel::testing::FakeServer;

constexpr int kRecordings = 200;
constexpr int kShownRows = 50;
constexpr const char* kList = "GET /v1/recordings";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Proc {
  std::string name;
  pid_t ppid = 0;
  double cpu_s = 0;  // user and system time, exited threads included
};

// /proc/<pid>/stat: the name sits in parentheses and may hold blanks; the fields after it are
// state, ppid, ... utime (14th field), stime (15th).
std::optional<Proc> read_proc(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string field[13];
  for (auto& f : field) rest >> f;
  if (!rest) return std::nullopt;
  p.ppid = std::stoi(field[1]);
  const double ticks = static_cast<double>(std::stoull(field[11]) + std::stoull(field[12]));
  p.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

std::map<pid_t, Proc> all_procs() {
  std::map<pid_t, Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_proc(std::stoi(n))) out.emplace(std::stoi(n), *p);
  }
  return out;
}

// `root` and every process under it.
std::set<pid_t> tree_of(pid_t root, const std::map<pid_t, Proc>& procs) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : procs)
      if (tree.count(p.ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// CPU seconds per process of the tree under `root`, by process name.
std::map<std::string, double> tree_cpu(pid_t root) {
  const auto procs = all_procs();
  const auto tree = tree_of(root, procs);
  std::map<std::string, double> out;
  for (pid_t pid : tree)
    if (auto it = procs.find(pid); it != procs.end()) out[it->second.name] += it->second.cpu_s;
  return out;
}

std::map<std::string, double> delta(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  std::map<std::string, double> d;
  for (const auto& [name, s] : b) d[name] = s - (a.count(name) ? a.at(name) : 0.0);
  return d;
}

std::string loadavg() {
  std::string l = slurp("/proc/loadavg");
  return l.substr(0, l.find(' '));
}

// A program of its own on the server's address, started through the driver.
struct Arm {
  WindowTestFolder folder;
  std::unique_ptr<WebDriver> driver;
  pid_t pid = -1;

  // `keep_recording`: a recording is not ended by the test microphone's silence.
  bool start(const FakeServer& server, bool keep_recording = false) {
    if (folder.path().empty()) return false;
    const fs::path data = folder.path() / "data" / "com.quorvel.desktop";
    if (!quorvel::test::store_server(data, server)) return false;
    if (keep_recording) {
      auto pool = quorvel::db::open(data / "quorvel.db");
      quorvel::settings::SettingsUpdate u;
      u.auto_stop_on_silence = false;
      if (!pool || !quorvel::settings::SettingsStore(*pool).update(u)) return false;
    }
    driver = std::make_unique<WebDriver>(folder.path() / "data");
    if (!driver->start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()})) return false;
    eventually([&] { return (pid = quorvel::test::program_pid(folder.path() / "data")) > 0; },
               std::chrono::seconds(60));
    return pid > 0;
  }
};

// Run time of each thread of the tree under `root`, in ns, as the scheduler counts it (a tick of
// /proc/<pid>/stat is 10 ms, too coarse beside an idle window).
std::map<pid_t, double> thread_runtimes(pid_t root) {
  const auto tree = tree_of(root, all_procs());
  std::map<pid_t, double> out;
  std::error_code ec;
  for (pid_t pid : tree)
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::istringstream stat(slurp(t.path() / "schedstat"));
      double ns = 0;
      if (stat >> ns) out[std::stoi(t.path().filename().string())] = ns;
    }
  return out;
}

// CPU seconds between two readings; a thread that ended in between counts for nothing.
double runtime_between(const std::map<pid_t, double>& a, const std::map<pid_t, double>& b) {
  double ns = 0;
  for (const auto& [tid, t] : b) ns += t - (a.count(tid) ? a.at(tid) : 0.0);
  return ns / 1e9;
}

// The caret blinks only in the active window: X's input focus goes to the window of `pid`.
bool activate(Arm& arm) {
  const auto w = quorvel::test::main_window(arm.pid);
  if (!w.id || std::system(fmt::format("xdotool windowfocus {}", w.id).c_str()) != 0) return false;
  return arm.driver->wait_for("document.hasFocus()") == json(true);
}

// The desktop's caret rest time (gtk-cursor-blink-timeout) is 10 s unless it says otherwise.
constexpr auto kPastCaretRest = std::chrono::seconds(15);

struct FocusCost {
  std::string view;
  double focused = 0, blurred = 0;
};

// `field` clicked into (as a user does, so its caret blinks first) and left alone, then nothing
// focused, by turns; each after the caret's rest time. False when the view is not as expected.
bool measure_focus(Arm& arm, const std::string& field, int seconds, int rounds, FocusCost& cost) {
  WebDriver& d = *arm.driver;
  if (!activate(arm)) {
    std::fprintf(stderr, "%s: the window did not become the active one\n", cost.view.c_str());
    return false;
  }
  for (int round = 1; round <= rounds; ++round) {
    // Focused first, then not, in odd rounds, the other way round in even ones: a cost that drifts
    // while the program settles falls on both alike.
    for (const bool focused : {round % 2 == 1, round % 2 == 0}) {
      if (focused) {
        if (!d.click(d.wait_css(field)) ||
            d.wait_for(fmt::format("document.activeElement?.matches({})", json(field).dump())) != json(true))
          return false;
      } else if (d.run_async("document.activeElement?.blur(); done(true);") != json(true)) {
        return false;
      }
      std::this_thread::sleep_for(kPastCaretRest);
      const auto t0 = tree_cpu(arm.pid);
      const auto r0 = thread_runtimes(arm.pid);
      const auto w0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double used = runtime_between(r0, thread_runtimes(arm.pid));
      std::string parts;
      for (const auto& [name, s] : delta(t0, tree_cpu(arm.pid))) parts += fmt::format(" {} {:.2f}", name, s);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      const json still = d.run_async(fmt::format(
          "done([document.hasFocus(), document.activeElement?.matches({}) ?? false]);", json(field).dump()));
      if (still != json::array({true, focused})) {
        std::fprintf(stderr, "%s: the view changed while measured: %s\n", cost.view.c_str(), still.dump().c_str());
        return false;
      }
      (focused ? cost.focused : cost.blurred) += used;
      fmt::print("{:<22} round {} {:<16} {:>8.3f}% of one core (load {}; ticks in s:{})\n", cost.view, round,
                 focused ? "field focused" : "nothing focused", 100.0 * used / wall, loadavg(), parts);
      std::fflush(stdout);
    }
  }
  return true;
}

bool sign_in(Arm& arm, FakeServer& server) {
  WebDriver& d = *arm.driver;
  const std::string email = "anna.berg@kanzlei.test";
  if (!quorvel::test::sign_in(d, server, email)) return false;
  return d.wait_for(fmt::format("document.querySelectorAll('.v-row').length === {}", kShownRows)) == json(true);
}

void seed(FakeServer& server) {
  const char* clients[] = {"Berger GmbH", "Kanzlei Lang", "Hartmann KG", "Weber & Söhne"};
  for (int i = 0; i < kRecordings; ++i) {
    const int day = 1 + i % 28, hour = 8 + i % 10;
    server.add_recording(
        {{"title", fmt::format("Besprechung {}", i + 1)},
         {"created_at", fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i / 28 % 12, day, hour, i % 60)},
         {"state", i % 40 == 7 ? "failed" : "completed"},
         {"error_message", i % 40 == 7 ? json("Transkription fehlgeschlagen") : json(nullptr)},
         {"extra_metadata", {{"mandant", clients[i % 4]}, {"attendees", {"Anna Berg", "Jonas Keller"}}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the desktop session: scripts/test-session %s\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

  FakeServer server(FakeServer::Options{.keep_alive = true});
  seed(server);
  // The signed-out program starts first: it reads the stored sign-in once, before the other writes it.
  Arm out, in;
  if (!out.start(server) || out.driver->wait_css(".ob-window").empty()) {
    std::fprintf(stderr, "the signed-out program did not show the sign-in card\n");
    return 1;
  }
  // Alone for now, its window is the active one.
  FocusCost card{"sign-in card"}, recording{"recording view"};
  if (!measure_focus(out, "#ob-email", seconds, rounds, card)) return 1;
  // Back as it starts, with the address field focused.
  if (!out.driver->click(out.driver->wait_css("#ob-email"))) return 1;

  if (!in.start(server, true) || !sign_in(in, server)) {
    std::fprintf(stderr, "the signed-in program did not show the library\n");
    return 1;
  }
  // Start-up work (suggestions, first layouts, the web view's caches) is over before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(10));

  // For a profiler beside the run.
  fmt::print("measuring {} round(s) of {} s: signed out pid {}, library open pid {}\n", rounds, seconds, out.pid,
             in.pid);
  std::fflush(stdout);
  double total_out = 0, total_in = 0;
  std::vector<double> ratios;
  bool still_open = true;
  for (int round = 1; round <= rounds; ++round) {
    const std::string load_before = loadavg();
    const size_t lists_before = server.count(kList);
    const auto out0 = tree_cpu(out.pid), in0 = tree_cpu(in.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto out1 = tree_cpu(out.pid), in1 = tree_cpu(in.pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string load_after = loadavg();

    const auto reqs = server.requests_to(kList);
    std::set<int> ports;
    for (size_t i = lists_before; i < reqs.size(); ++i) ports.insert(reqs[i].remote_port);
    const std::string rows = fmt::format("document.querySelectorAll('.v-row').length === {}", kShownRows);
    still_open = still_open && in.driver->wait_for(rows) == json(true);

    auto pct = [&](double s) { return 100.0 * s / wall; };
    const auto dout = delta(out0, out1), din = delta(in0, in1);
    std::set<std::string> names;
    for (const auto& [n, s] : dout) names.insert(n);
    for (const auto& [n, s] : din) names.insert(n);
    fmt::print("\nRound {}: {:.0f} s, {} cores, load {} at the start and {} at the end\n", round, wall,
               std::thread::hardware_concurrency(), load_before, load_after);
    fmt::print("{:<18} {:>14} {:>14}   (% of one core)\n", "process", "signed out", "library open");
    double sum_out = 0, sum_in = 0;
    for (const auto& n : names) {
      const double o = dout.count(n) ? dout.at(n) : 0.0, i = din.count(n) ? din.at(n) : 0.0;
      sum_out += o;
      sum_in += i;
      fmt::print("{:<18} {:>13.3f}% {:>13.3f}%\n", n, pct(o), pct(i));
    }
    fmt::print("{:<18} {:>13.3f}% {:>13.3f}%\n", "whole tree", pct(sum_out), pct(sum_in));
    fmt::print("list reloads: {} on {} connection(s)\n", reqs.size() - lists_before, ports.size());
    total_out += sum_out;
    total_in += sum_in;
    if (sum_out > 0) ratios.push_back(sum_in / sum_out);
  }

  fmt::print("\nlibrary still showing {} rows: {}\n", kShownRows, still_open ? "yes" : "NO");

  // The signed-in program alone, recording, with its title field.
  out.driver.reset();
  bool recorded = in.driver->click(in.driver->wait_xpath(quorvel::test::button("Aufnahme starten"))) &&
                  !in.driver->wait_css("input.rec-title").empty() &&
                  measure_focus(in, "input.rec-title", seconds, rounds, recording);
  if (!recorded) std::fprintf(stderr, "the recording view could not be measured\n");

  if (total_out <= 0) {
    fmt::print("ratio: the signed-out program used no measurable time (1 tick = {:.0f} ms)\n",
               1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  } else {
    std::sort(ratios.begin(), ratios.end());
    const double ratio = total_in / total_out;
    fmt::print("ratio library open / signed out: {:.2f}x over all rounds, median round {:.2f}x (goal: at most 2x) {}\n",
               ratio, ratios.empty() ? 0.0 : ratios[ratios.size() / 2], ratio <= 2.0 ? "met" : "NOT MET");
  }
  for (const FocusCost* c : {&card, &recording}) {
    if (c->blurred <= 0) continue;
    const double r = c->focused / c->blurred;
    fmt::print("ratio {} with its field focused / nothing focused: {:.2f}x (goal: at most 1.1x) {}\n", c->view, r,
               r <= 1.1 ? "met" : "NOT MET");
  }
  return still_open && recorded ? 0 : 1;
}

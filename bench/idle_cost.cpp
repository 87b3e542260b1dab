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

#include "support/fake_server.h"
#include "support/webdriver.h"
#include "support/window_cost.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::bench::activate;
using quorvel::bench::Arm;
using quorvel::bench::delta;
using quorvel::bench::loadavg;
using quorvel::bench::runtime_between;
using quorvel::bench::thread_runtimes;
using quorvel::bench::tree_cpu;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;

using quorvel::bench::kShownRows;
constexpr const char* kList = "GET /v1/recordings";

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

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the desktop session: scripts/test-session %s\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

  FakeServer server(FakeServer::Options{.keep_alive = true});
  quorvel::bench::seed(server);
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

  if (!in.start(server, true) || !quorvel::bench::sign_in(in, server)) {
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

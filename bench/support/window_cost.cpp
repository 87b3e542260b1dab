/*
 * Reads CPU figures from /proc for a process and everything under it, and starts, signs in and
 * focuses the real program for the desktop benchmarks. all_procs takes one snapshot of every
 * process's stat, and tree_of grows the set of descendants of a root from that snapshot. tree_cpu
 * sums CPU seconds by process name, while thread_runtimes keys the scheduler's nanoseconds by
 * thread id. Two readings taken around a measured span are compared with delta or runtime_between.
 * Arm::start must succeed before sign_in and activate, since both use its driver and pid.
 */
#include "window_cost.h"

#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "db/db.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/test_pki.h"

namespace quorvel::bench {
namespace {
namespace fs = std::filesystem;

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, which the
// readers below treat as a failed reading.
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
  // A process that exited after /proc was listed reads as empty, has no parenthesis, and yields
  // nullopt.
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.name = stat.substr(open + 1, close - open - 1);
  // Skips the closing parenthesis and the blank after it. field[0] is then stat's third field, so
  // field[1] is ppid, field[11] is utime and field[12] is stime.
  std::istringstream rest(stat.substr(close + 2));
  std::string field[13];
  for (auto& f : field) rest >> f;
  // Fewer than 13 fields leave the stream failed.
  if (!rest) return std::nullopt;
  p.ppid = std::stoi(field[1]);
  const double ticks = static_cast<double>(std::stoull(field[11]) + std::stoull(field[12]));
  p.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

std::map<pid_t, Proc> all_procs() {
  std::map<pid_t, Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    // Only numeric entries of /proc are processes; entries such as self are skipped.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_proc(std::stoi(n))) out.emplace(std::stoi(n), *p);
  }
  return out;
}

// `root` and every process under it.
std::set<pid_t> tree_of(pid_t root, const std::map<pid_t, Proc>& procs) {
  // Passes repeat until one adds nothing, because a child may come before its parent in pid order.
  // With root 100, child 50 and grandchild 30, the first pass adds only 50, the second adds 30,
  // and the third adds nothing.
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : procs)
      if (tree.count(p.ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

}  // namespace

std::map<std::string, double> tree_cpu(pid_t root) {
  const auto procs = all_procs();
  const auto tree = tree_of(root, procs);
  std::map<std::string, double> out;
  for (pid_t pid : tree)
    if (auto it = procs.find(pid); it != procs.end()) out[it->second.name] += it->second.cpu_s;
  return out;
}

double sum(const std::map<std::string, double>& by_name) {
  double s = 0;
  for (const auto& [name, v] : by_name) s += v;
  return s;
}

std::map<std::string, double> delta(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
  std::map<std::string, double> d;
  // Only names present in b count: a name new in b counts in full, and one gone since a is
  // dropped.
  for (const auto& [name, s] : b) d[name] = s - (a.count(name) ? a.at(name) : 0.0);
  return d;
}

std::map<pid_t, double> thread_runtimes(pid_t root) {
  const auto tree = tree_of(root, all_procs());
  std::map<pid_t, double> out;
  std::error_code ec;
  for (pid_t pid : tree)
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      // The first number in schedstat is the thread's time on the CPU in ns. A thread gone by now
      // leaves nothing to parse and is left out.
      std::istringstream stat(slurp(t.path() / "schedstat"));
      double ns = 0;
      if (stat >> ns) out[std::stoi(t.path().filename().string())] = ns;
    }
  return out;
}

double runtime_between(const std::map<pid_t, double>& a, const std::map<pid_t, double>& b) {
  double ns = 0;
  // A thread new since a counts its whole run time; the total in ns is returned in seconds.
  for (const auto& [tid, t] : b) ns += t - (a.count(tid) ? a.at(tid) : 0.0);
  return ns / 1e9;
}

std::string loadavg() {
  std::string l = slurp("/proc/loadavg");
  // Takes the text up to the first blank.
  return l.substr(0, l.find(' '));
}

bool Arm::start(const quorvel::testing::FakeServer& server, bool keep_recording) {
  // An empty folder path fails the start before anything is written.
  if (folder.path().empty()) return false;
  const fs::path data = folder.path() / "data" / "com.quorvel.desktop";
  if (!quorvel::test::store_server(data, server)) return false;
  // The setting is written into the program's database before the session starts.
  if (keep_recording) {
    auto pool = quorvel::db::open(data / "quorvel.db");
    quorvel::settings::SettingsUpdate u;
    u.auto_stop_on_silence = false;
    if (!pool || !quorvel::settings::SettingsStore(*pool).update(u)) return false;
  }
  driver = std::make_unique<quorvel::test::WebDriver>(folder.path() / "data", env);
  if (!driver->start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()})) return false;
  // Polls up to 60 s for the program's pid. The assignment inside the check keeps the last value
  // read, so pid stays non-positive when no program appeared.
  quorvel::test::eventually([&] { return (pid = quorvel::test::program_pid(folder.path() / "data")) > 0; },
                            std::chrono::seconds(60));
  return pid > 0;
}

void seed(quorvel::testing::FakeServer& server) {
  const char* clients[] = {"Berger GmbH", "Kanzlei Lang", "Hartmann KG", "Weber & Söhne"};
  for (int i = 0; i < 200; ++i) {
    // Day 1 to 28 and hour 8 to 17 cycle with i, and the month steps every 28 recordings, so i =
    // 199 falls in month 8. Every 40th recording from i = 7 on (7, 47, 87, 127, 167) is failed and
    // carries an error message.
    const int day = 1 + i % 28, hour = 8 + i % 10;
    server.add_recording(
        {{"title", fmt::format("Besprechung {}", i + 1)},
         {"created_at", fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i / 28 % 12, day, hour, i % 60)},
         {"state", i % 40 == 7 ? "failed" : "completed"},
         {"error_message", i % 40 == 7 ? nlohmann::json("Transkription fehlgeschlagen") : nlohmann::json(nullptr)},
         {"extra_metadata", {{"mandant", clients[i % 4]}, {"attendees", {"Anna Berg", "Jonas Keller"}}}}});
  }
}

bool sign_in(Arm& arm, quorvel::testing::FakeServer& server) {
  quorvel::test::WebDriver& d = *arm.driver;
  if (!quorvel::test::sign_in(d, server, "anna.berg@kanzlei.test")) return false;
  // Done only when exactly kShownRows rows are in the list.
  return d.wait_for(fmt::format("document.querySelectorAll('.v-row').length === {}", kShownRows)) ==
         nlohmann::json(true);
}

bool activate(Arm& arm) {
  const auto w = quorvel::test::main_window(arm.pid);
  // A window id of 0 or a failing xdotool call ends this with false; otherwise the page must then
  // report focus.
  if (!w.id || std::system(fmt::format("xdotool windowfocus {}", w.id).c_str()) != 0) return false;
  return arm.driver->wait_for("document.hasFocus()") == nlohmann::json(true);
}

}  // namespace quorvel::bench

// What the real program in its window costs: CPU time of its whole process tree (the program and
// the web view's helper processes) read from /proc, and the program itself started through the
// driver against the local HTTPS server. For the benchmarks that run in the desktop session.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"
#include "support/webdriver.h"

namespace quorvel::bench {

// CPU seconds per process of the tree under `root`, by process name (10 ms ticks).
std::map<std::string, double> tree_cpu(pid_t root);
double sum(const std::map<std::string, double>& by_name);
std::map<std::string, double> delta(const std::map<std::string, double>& a, const std::map<std::string, double>& b);

// Run time of each thread of the tree under `root`, in ns, as the scheduler counts it (a tick of
// /proc/<pid>/stat is 10 ms, too coarse beside an idle window).
std::map<pid_t, double> thread_runtimes(pid_t root);
// CPU seconds between two readings; a thread that ended in between counts for nothing.
double runtime_between(const std::map<pid_t, double>& a, const std::map<pid_t, double>& b);

// The machine's load average over the last minute.
std::string loadavg();

// A program of its own on the server's address, started through the driver.
struct Arm {
  quorvel::test::WindowTestFolder folder;
  std::unique_ptr<quorvel::test::WebDriver> driver;
  pid_t pid = -1;
  // On top of the session's environment.
  std::vector<std::pair<std::string, std::string>> env;

  // `keep_recording`: a recording is not ended by the test microphone's silence.
  bool start(const quorvel::testing::FakeServer& server, bool keep_recording = false);
};

// 200 recordings on the server, of which the library shows the first page.
inline constexpr int kShownRows = 50;
void seed(quorvel::testing::FakeServer& server);
// Signed in with the library open, showing its rows.
bool sign_in(Arm& arm, quorvel::testing::FakeServer& server);

// The caret blinks only in the active window: X's input focus goes to the window of `arm`.
bool activate(Arm& arm);

}  // namespace quorvel::bench

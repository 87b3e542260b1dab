// Logger costs against bare baselines run in the same process:
//  - emitting one event on the caller's thread vs. an nlohmann dump of the same fields;
//  - lines per second of the writer thread vs. one bare write() per preformatted line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logger.h"
#include "logging.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel;

// The one clock every logger in these benchmarks is opened with. The baseline lines in
// sample_lines take their time from std::chrono::system_clock instead.
const timeutil::Clock& kClock = timeutil::system_clock();

// mkdtemp replaces the trailing X's inside tmpl's own buffer and creates that folder, so each call
// returns a new, empty folder.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qvlogbench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

const std::string kRecordingId = "0193f2a4-7c1e-7d2a-9b3c-4d5e6f708192";
const std::string kPath = "/home/user/.local/share/com.quorvel.desktop/recordings/0193f2a4.wav";

// Times emit on the caller's thread only. After the loop, the dropped counter reports how many
// events the logger itself counted as dropped, so a fast time that came from dropping shows up
// beside it. The logger is released before its folder is removed.
void BM_EmitEvent(benchmark::State& state) {
  const fs::path dir = temp_dir();
  auto lg = logging::Logger::open(dir, kClock);
  if (!lg) {
    state.SkipWithError("cannot open the log folder");
    return;
  }
  for (auto _ : state) {
    (*lg)->emit(logging::Level::Info, "quorvel_desktop_lib::upload::worker", "upload.attempt_failed",
                {{"recording_id", kRecordingId},
                 {"attempt", 3},
                 {"final", false},
                 {"path", kPath},
                 {"error", "send: connection refused"}});
  }
  (*lg)->flush_for_tests();
  state.counters["dropped"] = double((*lg)->dropped());
  lg->reset();
  fs::remove_all(dir);
}

// Builds the same five fields plus the message in insertion order and dumps them compactly (indent
// -1). The replace handler substitutes invalid UTF-8 instead of throwing, so the loop cannot end
// on an exception.
void BM_BaselineNlohmannDump(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json fields;
    fields["message"] = "upload.attempt_failed";
    fields["recording_id"] = kRecordingId;
    fields["attempt"] = 3;
    fields["final"] = false;
    fields["path"] = kPath;
    fields["error"] = "send: connection refused";
    std::string s = fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(s);
  }
}

// Both writer benchmarks push this many lines per iteration. It is also the logger's queue
// capacity, so a paused writer can hold every line without dropping any.
constexpr int kLines = 100'000;

// Preformatted once, outside any timed region. Each line differs only in its attempt number.
std::vector<std::string> sample_lines() {
  std::vector<std::string> v;
  v.reserve(kLines);
  for (int i = 0; i < kLines; ++i)
    v.push_back(logging::format_line(logging::Level::Info, std::chrono::system_clock::now(),
                                     "quorvel_desktop_lib::upload::worker", "upload.attempt_failed",
                                     {{"recording_id", kRecordingId}, {"attempt", i}, {"path", kPath}}));
  return v;
}

void BM_WriterLines(benchmark::State& state) {
  const auto lines = sample_lines();
  const fs::path dir = temp_dir();
  for (auto _ : state) {
    // Opened paused, so every offer below only queues and none is written before the clock starts.
    // A new logger in an emptied folder each iteration keeps every iteration starting from no
    // file.
    auto lg = logging::Logger::open(dir, kClock, {.capacity = kLines, .start_paused = true});
    if (!lg) {
      state.SkipWithError("cannot open the log folder");
      return;
    }
    for (const auto& l : lines) (*lg)->offer(l);
    // Only resuming and draining the queue is timed. Combined with UseManualTime, the reported
    // time is the writer's alone.
    const auto t0 = std::chrono::steady_clock::now();
    (*lg)->resume_writer();
    (*lg)->flush_for_tests();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    lg->reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Iterations times kLines gives the lines-per-second rate in the output.
  state.SetItemsProcessed(state.iterations() * kLines);
  fs::remove_all(dir);
}

void BM_BaselineWritePerLine(benchmark::State& state) {
  const auto lines = sample_lines();
  const fs::path dir = temp_dir();
  const fs::path file = dir / "plain.log";
  for (auto _ : state) {
    // The open happens before the clock starts, and the file is removed after each iteration, so
    // every iteration appends 100,000 lines to a new file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& l : lines) benchmark::DoNotOptimize(::write(fd, l.data(), l.size()));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::close(fd);
    fs::remove(file);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  fs::remove_all(dir);
}

// Five repetitions with only aggregates reported, so RatioReporter sees a median row for each
// benchmark.
BENCHMARK(BM_EmitEvent)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BaselineNlohmannDump)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriterLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BaselineWritePerLine)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the medians so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // Converts the median from the benchmark's unit to seconds. For example, 12.5 in
        // milliseconds divided by the multiplier 1e3 gives 0.0125 s. Keying by function name drops
        // suffixes such as the repetition count, so main can look up the bare benchmark name.
        const double per_iter = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        median_secs[r.run_name.function_name] = per_iter;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> median_secs;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& m = rep.median_secs;
  // Prints only when both medians exist, for instance when a filter ran only one of the pair.
  if (m.count("BM_EmitEvent") && m.count("BM_BaselineNlohmannDump"))
    std::printf("emit: median %.3f us per event (goal < 2 us), %.2fx the nlohmann dump baseline (%.3f us)\n",
                m["BM_EmitEvent"] * 1e6, m["BM_EmitEvent"] / m["BM_BaselineNlohmannDump"],
                m["BM_BaselineNlohmannDump"] * 1e6);
  if (m.count("BM_WriterLines") && m.count("BM_BaselineWritePerLine")) {
    // Lines per second is kLines over the seconds per iteration: a median of 0.25 s gives 400,000
    // lines/s.
    const double ours = kLines / m["BM_WriterLines"], base = kLines / m["BM_BaselineWritePerLine"];
    std::printf("writer: median %.0f lines/s (goal > 200000), %.2fx the write-per-line baseline (%.0f lines/s)\n", ours,
                ours / base, base);
  }
  benchmark::Shutdown();
}

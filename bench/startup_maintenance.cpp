// Start-up maintenance over 10,000 rows and 10,000 files in the recordings folder, against a
// baseline that only reads every row and lists the folder once. Also checks that the state and
// start-time queries are answered from their indexes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <fstream>
#include <map>

#include "db/db.h"
#include "db/recordings.h"
#include "settings/settings.h"
#include "startup.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kRows = 10'000;
constexpr int kFiles = 10'000;

// Creates a temporary folder holding recordings and logs subfolders and a database. The destructor
// releases the pool before deleting the folder.
struct Fixture {
  fs::path dir;
  std::shared_ptr<db::Pool> pool;

  Fixture() {
    std::string t = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    dir = t;
    fs::create_directories(dir / "recordings");
    fs::create_directories(dir / "logs");
    auto p = db::open(dir / "quorvel.db");
    if (!p) std::abort();
    pool = *p;
  }
  ~Fixture() {
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Rows: 1% still "recording" (half with audio), 30% old failures without server id, 20% old
  // tombstones, the rest recent uploads. Files: one per live row, the rest orphans.
  void fill() {
    (void)pool->execute("DELETE FROM recordings");
    auto lease = pool->acquire();
    // A single transaction holds all 10,000 inserts, so filling costs one commit.
    auto tx = db::Transaction::begin(std::move(*lease));
    std::string big(4096, '\0');
    for (int i = 0; i < kRows; ++i) {
      // Zero-padded to five digits, for example row-00042.
      const std::string id = fmt::format("row-{:05}", i);
      const std::string path = (dir / "recordings" / (id + ".wav")).string();
      std::string state = "completed", started = "2026-12-14T10:00:00+00:00", updated = "2026-12-14 10:00:00";
      db::Param remote = fmt::format("srv-{}", i);
      // Checked first, so multiples of 100 (100 rows) become recording rows. Those rows also have
      // i % 10 == 0, so failed gets 2,900 rows rather than 3,000. Deleted rows keep their server
      // id but get an older updated_at.
      if (i % 100 == 0) {
        state = "recording", remote = nullptr;
      } else if (i % 10 < 3) {
        state = "failed", started = "2020-01-01T00:00:00+00:00", remote = nullptr;
      } else if (i % 10 < 5) {
        state = "deleted", updated = "2020-01-01 00:00:00";
      }
      (void)tx->conn().execute(
          "INSERT INTO recordings (id, remote_id, started_at, local_path, state, updated_at) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6)",
          {id, remote, started, state == "deleted" ? std::string() : path, state, updated});
      // Since kFiles equals kRows, every row writes a file. Deleted rows store an empty
      // local_path, which leaves their files as orphans. Only recording rows at multiples of 200
      // (50 of them) get 4096 bytes; every other file stays empty.
      if (i < kFiles) {
        std::ofstream f(path, std::ios::binary);
        if (state == "recording" && i % 200 == 0) f.write(big.data(), std::streamsize(big.size()));
      }
    }
    (void)tx->commit();
  }
};

void BM_StartupMaintenance(benchmark::State& st) {
  Fixture fx;
  const settings::Settings s;
  for (auto _ : st) {
    // Refilling is excluded from the timing. It is needed because each maintenance run changes the
    // rows and files it works on.
    st.PauseTiming();
    fx.fill();
    st.ResumeTiming();
    run_startup_maintenance(fx.pool, fx.dir, s);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kRows);
  // This counter is multiplied by the iterations and divided by the elapsed time, so it reads as
  // rows per second.
  st.counters["rows_per_s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// The least any maintenance has to do: read every row once and list the folder once.
void BM_Baseline_ReadRowsAndListFolder(benchmark::State& st) {
  Fixture fx;
  fx.fill();
  for (auto _ : st) {
    auto rows = db::recordings::list_page(fx.pool, kRows, 0);
    size_t n = 0;
    // is_regular_file converts to 0 or 1, so n counts only regular files.
    for (auto& e : fs::directory_iterator(fx.dir / "recordings")) n += e.is_regular_file();
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kRows);
}

// Five fixed iterations each, timed by wall clock, so file and database I/O count toward the
// result.
BENCHMARK(BM_StartupMaintenance)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_ReadRowsAndListFolder)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fails when a query of the maintenance or the lists would scan the table.
bool check_query_plans() {
  Fixture fx;
  fx.fill();
  // Each query is paired with a substring that must appear in its plan. The prefix idx_recordings_
  // accepts any index on the table.
  const std::pair<const char*, const char*> queries[] = {
      {"SELECT * FROM recordings WHERE state = 'recording' ORDER BY started_at ASC", "idx_recordings_state"},
      {"DELETE FROM recordings WHERE state = 'deleted' AND updated_at < datetime('now', '-7 days')",
       "idx_recordings_state"},
      {"SELECT * FROM recordings WHERE remote_id IS NULL AND state IN ('failed', 'completed') AND started_at < "
       "datetime('now', '-7 days')",
       "idx_recordings_"},
      {"SELECT * FROM recordings WHERE state <> 'deleted' ORDER BY started_at DESC LIMIT 5", "idx_recordings_started"},
  };
  bool ok = true;
  for (auto [sql, index] : queries) {
    auto rows = fx.pool->fetch_all(std::string("EXPLAIN QUERY PLAN ") + sql);
    std::string plan;
    // The plan rows' detail text is joined into one string. The loop goes on after a miss, so
    // every plan is printed.
    for (auto& r : *rows) plan += r.get("detail")->s + "; ";
    const bool uses = plan.find(index) != std::string::npos;
    std::printf("%s\n  plan: %s%s\n", sql, plan.c_str(), uses ? "" : "  <-- does not use its index");
    ok = ok && uses;
  }
  return ok;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keys are full benchmark names, which carry suffixes such as the iteration count; that is why
    // main matches them with starts_with.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  const bool plans_ok = check_query_plans();
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double m = 0, b = 0;
  for (auto& [name, t] : rep.times) {
    if (name.starts_with("BM_StartupMaintenance")) m = t;
    if (name.starts_with("BM_Baseline")) b = t;
  }
  // Times are in milliseconds: m = 250 gives 10,000 / 0.25 = 40,000 rows/s.
  if (m > 0 && b > 0) std::printf("maintenance / baseline = %.2f  (%.0f rows/s)\n", m / b, kRows / (m / 1000.0));
  benchmark::Shutdown();
  // Only the query-plan check decides the exit status.
  return plans_ok ? 0 : 1;
}

// What keeping recordings through a power cut costs: the commits and syncs of one recording (its
// start, the WAV file with a header update every ten seconds, its stop and its consent) and of one
// upload (every state the job writes on the way to "completed", then the removal of the local
// files), and the time they take against the same work with every sync skipped, in one run.
//
//   build/bench_durability [--dir DIR] [--seconds 60] [--recordings 5] [--rounds 5]
//
// DIR (default: the temporary folder) must be on the disk to be measured: on tmpfs a sync costs
// nothing. The benchmark defines fsync and fdatasync itself, so every sync of the program and of
// SQLite is counted, and in the baseline answered without reaching the disk. SQLite's commit hook
// counts the commits. The WAV file is written as the recorder's writer does, in 100 ms chunks with
// a header update each ten seconds of audio. The upload job is the real one against a server stub
// that accepts at once and reports "completed" at the first poll; its encoder is a stub as well:
// encoding syncs nothing, and its time would only hide the cost measured here.
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "db/db.h"
#include "db/recordings.h"
#include "time.h"
#include "upload/job.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {
std::atomic<bool> skip_syncs{false};
std::atomic<uint64_t> syncs{0};
std::atomic<uint64_t> commits{0};
}  // namespace

// Every sync of the process passes here.
extern "C" int fsync(int fd) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  return skip_syncs.load(std::memory_order_relaxed) ? 0 : int(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  return skip_syncs.load(std::memory_order_relaxed) ? 0 : int(syscall(SYS_fdatasync, fd));
}

namespace {

int count_commit(void*) {
  commits.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Run for every connection SQLite opens in this process.
int on_open(sqlite3* db, const char**, const void*) {
  sqlite3_commit_hook(db, count_commit, nullptr);
  return SQLITE_OK;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_durability: %s\n", what.c_str());
  std::exit(1);
}

class StubServer final : public upload::UploadApi {
 public:
  Result<api::RecordingEnvelope> upload_recording(const fs::path&, const std::optional<std::string>&,
                                                  const std::optional<std::string>&, const std::string& key) override {
    return envelope("srv-" + key, "processing");
  }
  Result<api::RecordingEnvelope> get_recording(const std::string& remote_id) override {
    return envelope(remote_id, "completed");
  }

 private:
  static api::RecordingEnvelope envelope(std::string id, std::string state) {
    api::RecordingEnvelope e;
    e.recording.id = std::move(id);
    e.recording.state = std::move(state);
    return e;
  }
};

struct Counts {
  uint64_t commits = 0, syncs = 0;
  double seconds = 0;
  void add(const Counts& o) {
    commits += o.commits;
    syncs += o.syncs;
    seconds += o.seconds;
  }
};

class Measure {
 public:
  Measure() : commits0_(commits.load()), syncs0_(syncs.load()), t0_(std::chrono::steady_clock::now()) {}
  void add_to(Counts& c) const {
    c.commits += commits.load() - commits0_;
    c.syncs += syncs.load() - syncs0_;
    c.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  }

 private:
  uint64_t commits0_, syncs0_;
  std::chrono::steady_clock::time_point t0_;
};

struct Work {
  fs::path dir;
  std::shared_ptr<db::Pool> pool;
  int seconds = 60;
  int serial = 0;

  // Start, audio, stop and consent of one recording; its id.
  std::string record(Counts& c) {
    Measure m;
    const std::string id = timeutil::uuid_v7();
    const fs::path wav = dir / "recordings" / (id + ".wav");
    if (!db::recordings::insert(pool, id, "Jour fixe", wav.string(), "2026-12-17T10:00:00+00:00", std::nullopt))
      die("insert");
    auto out = audio::recorder::BufWriter::create(wav);
    if (!out) die("create " + wav.string());
    auto w = audio::recorder::WavWriter::create(std::move(*out), 1);
    if (!w) die("wav " + w.error());
    std::vector<int16_t> chunk(1600);  // 100 ms at 16 kHz
    for (int tenth = 1; tenth <= seconds * 10; ++tenth) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = int16_t((i * 37 + size_t(tenth)) % 2000 - 1000);
      if (!w->write_samples(chunk.data(), chunk.size())) die("write");
      if (tenth % 100 == 0 && tenth != seconds * 10 && !w->update_header()) die("header update");
    }
    if (!w->finalize()) die("finalize");
    const int64_t bytes = int64_t(w->data_bytes());
    if (!db::recordings::mark_recorded(pool, id, "2026-12-17T10:01:00+00:00", seconds, bytes)) die("stop");
    const std::string consent = R"({"consent":{"method":"verbal","status":"confirmed"}})";
    if (!db::recordings::update_metadata(pool, id, "Jour fixe", consent)) die("consent");
    if (!db::recordings::set_state(pool, id, db::RecordingState::Recorded)) die("consent state");
    m.add_to(c);
    return id;
  }

  void upload(const std::string& id, Counts& c) {
    upload::UploadContext ctx;
    ctx.db = pool;
    ctx.api = std::make_shared<StubServer>();
    ctx.auto_delete_local_after_upload = true;
    ctx.encode = [](const fs::path& wav, std::stop_token) -> Result<fs::path> {
      fs::path ogg = fs::path(wav).replace_extension("ogg");
      std::ofstream(ogg, std::ios::binary) << std::string(4096, 'o');
      return ogg;
    };
    Measure m;
    upload::worker::process_recording(ctx, id);
    m.add_to(c);
    auto row = db::recordings::get(pool, id);
    if (!row || !*row || !(*row)->state.is(db::RecordingState::Completed)) die("upload did not complete");
    if (fs::exists(dir / "recordings" / (id + ".wav"))) die("local file kept");
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int seconds = 60, recordings = 5, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    else if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--recordings") recordings = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + a);
  }
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));

  std::string t = (base / "quorvel-durability-XXXXXX").string();
  if (!mkdtemp(t.data())) die("mkdtemp in " + base.string());
  Work work{t, nullptr, seconds};
  fs::create_directories(work.dir / "recordings");
  struct statfs sf {};
  if (statfs(work.dir.c_str(), &sf) == 0 && sf.f_type == 0x01021994)
    std::printf("warning: %s is on tmpfs, where a sync costs nothing\n", work.dir.c_str());
  auto pool = db::open(work.dir / "quorvel.db");
  if (!pool) die("open: " + pool.error().display());
  work.pool = *pool;

  Counts rec[2], up[2];  // [0] durable, [1] syncs skipped
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double secs[2] = {0, 0};
    // Which comes first changes every round, so a disk still settling weighs on both.
    for (int k = 0; k < 2; ++k) {
      const int mode = (r + k) % 2;
      skip_syncs = mode == 1;
      Counts rc, uc;
      for (int i = 0; i < recordings; ++i) work.upload(work.record(rc), uc);
      secs[mode] = rc.seconds + uc.seconds;
      rec[mode].add(rc);
      up[mode].add(uc);
    }
    ratios.push_back(secs[1] > 0 ? secs[0] / secs[1] : 0);
    std::printf("round %d: durable %.1f ms, without syncs %.1f ms, ratio %.2f\n", r + 1, 1000 * secs[0], 1000 * secs[1],
                ratios.back());
  }
  skip_syncs = false;
  const double n = double(rounds) * recordings;
  std::printf("\nper recording of %d s (start, %d header updates and the final one, stop, consent):\n", seconds,
              (seconds * 10 - 1) / 100);
  std::printf("  commits %.1f, syncs %.1f; %.2f ms durable, %.2f ms without syncs (%.2fx)\n", rec[0].commits / n,
              rec[0].syncs / n, 1000 * rec[0].seconds / n, 1000 * rec[1].seconds / n,
              rec[1].seconds > 0 ? rec[0].seconds / rec[1].seconds : 0);
  std::printf("per upload (every state written on the way to \"completed\", local files removed):\n");
  std::printf("  commits %.1f, syncs %.1f; %.2f ms durable, %.2f ms without syncs (%.2fx)\n", up[0].commits / n,
              up[0].syncs / n, 1000 * up[0].seconds / n, 1000 * up[1].seconds / n,
              up[1].seconds > 0 ? up[0].seconds / up[1].seconds : 0);
  std::printf("durable / without syncs, recording and upload together (median of %d rounds) = %.2f\n", rounds,
              median(ratios));
  work.pool.reset();
  pool->reset();
  std::error_code ec;
  fs::remove_all(work.dir, ec);
}

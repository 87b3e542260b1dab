// The upload worker: one job per id, rescans on a 15 s grid in virtual time, the stop message, and
// jobs that end by throwing.
#include "upload/worker.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/manual_clock.h"
#include "support/upload_fakes.h"

namespace quorvel::upload::worker {
namespace {

using testing::kConsent;
using testing::ScriptedApi;

class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct WorkerRig {
  testing::Db db;
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  testing::RecordingApp app;
  test::ManualClock clock{false};
  std::shared_ptr<Worker> worker;

  void start(std::shared_ptr<const StartGate> gate = nullptr) {
    UploadContext ctx;
    ctx.db = db.pool;
    ctx.api = api;
    ctx.app = &app;
    ctx.clock = &clock;
    worker = start_worker(ctx, std::move(gate));
  }
  size_t started() const { return worker->jobs()->total_started(); }
  ~WorkerRig() {
    if (worker) worker->stop_and_join();
  }
};

TEST(UploadWorker, StartsOneJobPerIdFromRescansAndMessagesUntilItsStop) {
  WorkerRig rig;
  rig.db.add("new", "recorded", kConsent, 1, 16000, "2026-01-01T11:00:00+00:00");
  rig.db.add("old", "uploading", kConsent, 1, 16000, "2026-01-01T09:00:00+00:00");
  for (const char* s : {"awaiting_consent", "failed", "completed", "recording", "deleted"}) rig.db.add(s, s, kConsent);
  Gate gate;
  rig.api->on_upload = [&] { gate.wait(); };
  rig.start();

  ASSERT_TRUE(rig.api->wait_uploads_seen(2));
  EXPECT_EQ(rig.started(), 2u);
  // The same ids again, by message and by the next rescan, while their jobs run.
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "old"));
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "new"));
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "no-such-row"));
  rig.clock.advance(std::chrono::seconds(15));
  // Waiting for its next tick after this advance, the worker has taken every message sent before it
  // and done the rescan.
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_EQ(rig.started(), 3u);  // only the id without a running job got one
  gate.open();
  rig.worker->jobs()->wait_idle();
  // One job per id: each file sent once, each row's states written once in order, nothing failed.
  EXPECT_EQ(rig.api->uploads_seen(), 2u);
  EXPECT_EQ(rig.db.states("old"), (std::vector<std::string>{"uploading", "uploaded", "processing", "completed"}));
  EXPECT_EQ(rig.db.states("new"),
            (std::vector<std::string>{"encoding", "uploading", "uploaded", "processing", "completed"}));
  for (const char* s : {"awaiting_consent", "failed", "completed", "recording", "deleted"}) {
    EXPECT_EQ(rig.db.row(s).state.text(), s);
    EXPECT_TRUE(rig.db.states(s).empty()) << s;
  }
  for (const auto& e : rig.app.log()) EXPECT_EQ(e.find("failed"), std::string::npos) << e;

  // The stop message ends the worker for good.
  rig.worker->queue()->shutdown();
  rig.worker->join();
  auto r = queue_recording(rig.worker->queue(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Internal error: upload queue closed: channel closed");
}

// A rescan reads rows whose jobs are about to fail them, and may start a job for such a row after
// its first job ended; a message may come late as well. Neither may touch the row again. A retry
// sets the row back first, and that job uploads.
TEST(UploadWorker, ALateJobLeavesAFailedRowAndARetryUploadsIt) {
  WorkerRig rig;
  constexpr int kRows = 40;
  const std::string reason = "Transkription fehlgeschlagen: Audio leer";
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) {
    ids.push_back("r" + std::to_string(i));
    rig.db.add(ids.back(), "processing", kConsent);
    ASSERT_TRUE(db::recordings::set_remote_id(rig.db.pool, ids.back(), "rec-" + ids.back()));
  }
  // Every job polls once and pauses on the clock; the advance then wakes all of them together with
  // the rescan, and every later poll answers failed.
  rig.api->polls.assign(kRows, ScriptedApi::ok("processing"));
  rig.api->polls.push_back(ScriptedApi::ok("failed", reason));
  rig.api->repeat_last = true;
  // Failed before it reached the server; only messages come for it.
  rig.db.add("u", "failed", kConsent);
  ASSERT_TRUE(db::recordings::mark_failed(rig.db.pool, "u", "auth_expired"));
  ASSERT_TRUE(rig.db.pool->execute("DELETE FROM state_log"));
  rig.start();
  ASSERT_TRUE(rig.clock.wait_for_waiters(kRows + 1));
  rig.clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.worker->jobs()->wait_idle();
  for (const auto& id : ids) ASSERT_TRUE(queue_recording(rig.worker->queue(), id));
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "u"));
  rig.clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.worker->jobs()->wait_idle();

  EXPECT_GE(rig.started(), size_t(2 * kRows));
  std::map<std::string, int> failed_events;
  for (const auto& e : rig.app.log()) ++failed_events[e];
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto row = rig.db.row(id);
    EXPECT_EQ(row.state.text(), "failed");
    EXPECT_EQ(row.error_message, reason);
    EXPECT_EQ(rig.db.states(id), (std::vector<std::string>{"processing", "failed"}));
    EXPECT_EQ(failed_events["recording:failed \"" + id + "\""], 1);
  }
  EXPECT_EQ(rig.api->seen_polls.size(), size_t(2 * kRows));
  EXPECT_EQ(rig.db.row("u").error_message, "auth_expired");
  EXPECT_TRUE(rig.db.states("u").empty());
  EXPECT_EQ(failed_events["recording:failed \"u\""], 0);
  EXPECT_EQ(rig.api->uploads_seen(), 0u);

  // The user's retry: back to "recorded", then queued.
  {
    std::lock_guard lk(rig.api->mu_);
    rig.api->polls.clear();
  }
  ASSERT_TRUE(db::recordings::set_state(rig.db.pool, "u", db::RecordingState::Recorded));
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "u"));
  ASSERT_TRUE(rig.api->wait_uploads_seen(1));
  rig.worker->jobs()->wait_idle();
  EXPECT_EQ(rig.api->seen_uploads[0].key, "u");
  EXPECT_EQ(rig.db.row("u").state.text(), "completed");
}

TEST(UploadWorker, RescansEveryFifteenSecondsOfItsClock) {
  WorkerRig rig;
  rig.start();
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));  // the first rescan is done
  rig.db.add("late", "recorded", kConsent);
  rig.clock.advance(std::chrono::seconds(14));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));  // seen, and waiting on
  EXPECT_EQ(rig.started(), 0u);
  rig.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(rig.worker->jobs()->wait_started(1));
  rig.worker->jobs()->wait_idle();
  EXPECT_EQ(rig.db.row("late").state.text(), "completed");
}

TEST(UploadWorker, AJobThatThrowsReleasesItsId) {
  WorkerRig rig;
  rig.db.add("r", "recorded", kConsent);
  std::atomic<int> calls{0};
  rig.api->on_upload = [&] {
    if (++calls == 1) throw std::runtime_error("job blew up");
  };
  rig.start();
  ASSERT_TRUE(rig.worker->jobs()->wait_started(1));
  rig.worker->jobs()->wait_idle();
  EXPECT_EQ(rig.db.row("r").state.text(), "uploading");
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "r"));
  ASSERT_TRUE(rig.worker->jobs()->wait_started(2));
  rig.worker->jobs()->wait_idle();
  EXPECT_EQ(rig.db.row("r").state.text(), "completed");
}

TEST(UploadWorker, AHeldWorkerTakesRowsOnOnceOpenedAndStopsWhileHeld) {
  WorkerRig rig;
  rig.db.add("r", "recorded", kConsent);
  auto gate = std::make_shared<StartGate>();
  rig.start(gate);
  ASSERT_TRUE(queue_recording(rig.worker->queue(), "r"));
  EXPECT_EQ(rig.started(), 0u);
  EXPECT_EQ(rig.db.row("r").state.text(), "recorded");
  gate->open();
  ASSERT_TRUE(rig.worker->jobs()->wait_started(1));
  rig.worker->jobs()->wait_idle();
  EXPECT_EQ(rig.db.row("r").state.text(), "completed");

  WorkerRig never;
  never.db.add("r", "recorded", kConsent);
  never.start(std::make_shared<StartGate>());
  never.worker->stop_and_join();
  EXPECT_EQ(never.started(), 0u);
  EXPECT_EQ(never.db.row("r").state.text(), "recorded");
}

}  // namespace
}  // namespace quorvel::upload::worker

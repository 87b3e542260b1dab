/*
 * Runs the upload worker. `start_worker` builds the queue, job tracker and end flag, then detaches
 * one thread that waits at the optional gate and calls `run`. `run` switches between queue
 * messages and periodic `rescan`s, and both feed `enqueue`. `enqueue` claims the id in the shared
 * InFlightSet and detaches one job thread for it. The worker thread closes the queue and sets
 * Ended on every exit, which lets `join` return.
 */
#include "upload/worker.h"

#include <exception>
#include <random>
#include <variant>

#include "api/client.h"
#include "db/recordings.h"
#include "logging.h"
#include "runtime.h"

namespace quorvel::upload::worker {

// The total only grows, so `wait_started` also returns for counts reached earlier; notify_all
// wakes both kinds of waiter.
void JobTracker::started() {
  std::lock_guard lk(mu_);
  ++running_;
  ++total_;
  cv_.notify_all();
}

void JobTracker::finished() {
  std::lock_guard lk(mu_);
  --running_;
  cv_.notify_all();
}

size_t JobTracker::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

size_t JobTracker::total_started() const {
  std::lock_guard lk(mu_);
  return total_;
}

void JobTracker::wait_idle() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

bool JobTracker::wait_started(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return total_ >= n; });
}

void StartGate::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

void StartGate::wait(std::stop_token stop) const {
  std::unique_lock lk(mu_);
  // This overload also returns once a stop is requested, so a worker held at a shut gate can still
  // be stopped.
  cv_.wait(lk, stop, [&] { return open_; });
}

struct Worker::Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Worker::~Worker() = default;

void Worker::join() {
  // Ended is shared with the detached thread, so it outlives whichever side finishes first.
  Ended* e = ended_.get();
  std::unique_lock lk(e->mu);
  e->cv.wait(lk, [&] { return e->done; });
}

void Worker::stop_and_join() {
  // The thread ends on its own only after a stop message or a closed queue, so a stop is requested
  // first. Jobs share the same stop token and may outlive the thread, so they are waited for last.
  stop_.request_stop();
  join();
  jobs_->wait_idle();
}

std::shared_ptr<Worker> start_worker(UploadContext ctx, std::shared_ptr<const StartGate> gate) {
  std::shared_ptr<Worker> w(new Worker());
  w->queue_ = make_queue();
  w->jobs_ = std::make_shared<JobTracker>();
  auto ended = std::make_shared<Worker::Ended>();
  w->ended_ = ended;
  // Every job copies this context, so the worker's stop source reaches the jobs as well as the
  // loop.
  ctx.stop = w->stop_.get_token();
  ctx.cancels = w->queue_->cancels();
  std::thread([ctx = std::move(ctx), queue = w->queue_, jobs = w->jobs_, ended, gate = std::move(gate)] {
    set_thread_name("upload-worker");
    try {
      if (gate) gate->wait(ctx.stop);
      // A stop that arrives while the worker is held at the gate skips `run` entirely: no rescan,
      // no job.
      if (!ctx.stop.stop_requested()) run(ctx, queue, jobs);
    } catch (const std::exception& e) {
      logging::error(kTargetWorker, "upload.worker.panicked", {{"error", e.what()}});
    } catch (...) {
      logging::error(kTargetWorker, "upload.worker.panicked", {{"error", "unknown exception"}});
    }
    // The queue is closed on every exit, even after an exception, so later sends fail instead of
    // waiting for a reader that is gone; the end flag is set only after that.
    queue->close();
    std::lock_guard lk(ended->mu);
    ended->done = true;
    ended->cv.notify_all();
  }).detach();
  return w;
}

UploadQueue start(std::shared_ptr<db::Pool> pool, const api::ApiClient& client, bool auto_delete_local_after_upload,
                  shell::AppHandle* app, std::shared_ptr<const StartGate> gate) {
  UploadContext ctx;
  ctx.db = std::move(pool);
  ctx.api = client_upload_api(client);
  ctx.app = app;
  ctx.auto_delete_local_after_upload = auto_delete_local_after_upload;
  return start_worker(std::move(ctx), std::move(gate))->queue();
}

void run(const UploadContext& ctx, const UploadQueue& queue, const std::shared_ptr<JobTracker>& jobs) {
  logging::info(kTargetWorker, "upload.worker.started");
  auto in_flight = std::make_shared<InFlightSet>();
  rescan(ctx, in_flight, jobs);

  const timeutil::Clock& clock = *ctx.clock;
  // Ticks on a 15 s grid from here; ticks missed while busy are dropped, not made up.
  auto next_tick = clock.now_steady() + kRescanPeriod;
  // When a tick and a message are ready together, a coin picks which one goes first, so neither
  // can starve the other.
  std::mt19937 rng{std::random_device{}()};
  std::bernoulli_distribution coin(0.5);

  while (!ctx.stop.stop_requested()) {
    const bool message_ready = queue->wait_ready(clock, next_tick, ctx.stop);
    if (ctx.stop.stop_requested()) break;
    const bool tick_ready = clock.now_steady() >= next_tick;
    if (tick_ready && (!message_ready || coin(rng))) {
      const auto now = clock.now_steady();
      while (next_tick <= now) next_tick += kRescanPeriod;
      rescan(ctx, in_flight, jobs);
      continue;
    }
    if (!message_ready) continue;
    auto msg = queue->try_recv();
    // Being ready with nothing to take means the channel was closed.
    if (!msg) {
      if (queue->closed()) break;
      continue;
    }
    if (auto* id = std::get_if<std::string>(&*msg)) {
      logging::info(kTargetWorker, "upload.enqueue_received", {{"recording_id", *id}});
      enqueue(ctx, *id, in_flight, jobs);
    } else {
      logging::info(kTargetWorker, "upload.worker.shutdown");
      break;
    }
  }
  // Closing discards messages still queued, so ids sent after the stop message start no job.
  queue->close();
}

void rescan(const UploadContext& ctx, const std::shared_ptr<InFlightSet>& in_flight,
            const std::shared_ptr<JobTracker>& jobs) {
  auto rows = db::recordings::list_uploadable(ctx.db);
  if (!rows) {
    logging::warn(kTargetWorker, "upload.rescan_failed", {{"error", rows.error()}});
    return;
  }
  uint64_t started = 0;
  for (const auto& row : *rows) {
    if (!enqueue(ctx, row.id, in_flight, jobs)) continue;
    logging::info(kTargetWorker, "upload.resume", {{"recording_id", row.id}, {"state", row.state.text()}});
    ++started;
  }
  if (started > 0) logging::info(kTargetWorker, "upload.rescan", {{"started", started}});
}

bool enqueue(const UploadContext& ctx, const std::string& recording_id, const std::shared_ptr<InFlightSet>& in_flight,
             const std::shared_ptr<JobTracker>& jobs) {
  // The id is claimed first, so a repeated request returns false while its job runs.
  if (!in_flight->try_insert(recording_id)) return false;
  InFlightGuard guard(recording_id, in_flight);
  jobs->started();
  try {
    std::thread([ctx, id = recording_id, guard = std::move(guard), jobs]() mutable {
      set_thread_name("upload-job");
      try {
        process_recording(ctx, id);
      } catch (const std::exception& e) {
        logging::error(kTargetWorker, "upload.job.panicked", {{"recording_id", id}, {"error", e.what()}});
      } catch (...) {
        logging::error(kTargetWorker, "upload.job.panicked", {{"recording_id", id}, {"error", "unknown exception"}});
      }
      { InFlightGuard release = std::move(guard); }
      jobs->finished();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the guard (still here or in the dropped closure) releases the id.
    jobs->finished();
    logging::error(kTargetWorker, "upload.job.spawn_failed", {{"recording_id", recording_id}, {"error", e.what()}});
    return false;
  }
  return true;
}

}  // namespace quorvel::upload::worker

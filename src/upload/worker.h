// The upload worker: one long-lived thread that reads the upload queue and, once at start and then
// every 15 s, rescans the database for recordings on their way to the server, starting one upload
// job (its own thread) per recording id unless that id already has one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "../db/pool.h"
#include "inflight.h"
#include "job.h"
#include "queue.h"

namespace quorvel::api {
class ApiClient;
}
namespace quorvel::shell {
class AppHandle;
}

namespace quorvel::upload::worker {

inline constexpr std::chrono::seconds kRescanPeriod{15};

// Counts the job threads that are running, so a test can wait for all of them.
class JobTracker {
 public:
  void started();
  void finished();
  size_t running() const;
  size_t total_started() const;
  void wait_idle() const;
  // Waits until `n` jobs have started in all; false only after a generous deadline (tests).
  bool wait_started(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t running_ = 0;
  size_t total_ = 0;
};

// Keeps a worker from its first rescan and its messages until opened, so a test can look at a row
// before the worker takes it on.
class StartGate {
 public:
  void open();
  // Waits until opened or until a stop is requested.
  void wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool open_ = false;
};

// A started worker. The program keeps only its queue; tests also stop it and wait for its jobs.
class Worker {
 public:
  ~Worker();
  const UploadQueue& queue() const { return queue_; }
  const std::shared_ptr<JobTracker>& jobs() const { return jobs_; }
  // Asks the worker and its jobs to stop (a stopped job writes nothing more), then waits for all.
  void stop_and_join();
  // Waits until the worker thread has ended (after the stop message, or stop_and_join).
  void join();

 private:
  friend std::shared_ptr<Worker> start_worker(UploadContext ctx, std::shared_ptr<const StartGate> gate);
  Worker() = default;
  struct Ended;  // set by the detached worker thread when it has closed the queue
  UploadQueue queue_;
  std::shared_ptr<JobTracker> jobs_;
  std::stop_source stop_;
  std::shared_ptr<Ended> ended_;
};

// Starts the worker with this context (its `stop` is replaced by the worker's own) and returns at
// once; the worker's first rescan runs on its thread, once `gate` (if any) is open.
std::shared_ptr<Worker> start_worker(UploadContext ctx, std::shared_ptr<const StartGate> gate = nullptr);

// The program's start: the worker over the pool and its own client copy, the setting as loaded at
// start, and the application handle. Never fails; the worker lives until the stop message or the
// end of the process. A `gate` holds it until opened (tests).
UploadQueue start(std::shared_ptr<db::Pool> pool, const api::ApiClient& client, bool auto_delete_local_after_upload,
                  shell::AppHandle* app, std::shared_ptr<const StartGate> gate = nullptr);

// The worker loop; ends on the stop message, a closed and empty queue, or a stop request.
void run(const UploadContext& ctx, const UploadQueue& queue, const std::shared_ptr<JobTracker>& jobs);

// Hands every resumable row, oldest first, to enqueue.
void rescan(const UploadContext& ctx, const std::shared_ptr<InFlightSet>& in_flight,
            const std::shared_ptr<JobTracker>& jobs);

// Starts a job thread for the id unless one runs; true when it started one.
bool enqueue(const UploadContext& ctx, const std::string& recording_id, const std::shared_ptr<InFlightSet>& in_flight,
             const std::shared_ptr<JobTracker>& jobs);

}  // namespace quorvel::upload::worker

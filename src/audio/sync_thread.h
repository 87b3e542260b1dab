// A file's syncs on a thread of their own, so the thread that writes the file never waits for a
// slow disk: one sync at a time, and its owner hears afterwards when one failed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::audio::recorder {

class SyncThread {
 public:
  // `sync` answers false with errno set when it failed.
  explicit SyncThread(std::function<bool()> sync);
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;
  // Waits for the sync in flight.
  ~SyncThread();

  // Starts a sync; false, with nothing started, while one runs or once one failed.
  bool start();
  // No sync runs or waits to run.
  bool idle() const;
  // The error of the sync that failed, 0 while none did.
  int failed() const;
  // Waits until no sync runs; the error of the one that failed, 0 when none did.
  int wait();

 private:
  void run();
  std::function<bool()> sync_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, running_ = false, closing_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::audio::recorder

/*
 * Runs each requested sync on the worker thread. start sets asked_; run clears it and marks
 * running_ while sync_ runs without the lock; idle and wait watch both flags under mu_. The first
 * failure's errno, or EIO when errno is 0, is kept and makes every later start refuse.
 */
#include "sync_thread.h"

#include <cerrno>

#include "../runtime.h"

namespace quorvel::audio::recorder {

SyncThread::SyncThread(std::function<bool()> sync) : sync_(std::move(sync)) {
  thread_ = std::thread([this] {
    set_thread_name("quorvel-sync");
    run();
  });
}

SyncThread::~SyncThread() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool SyncThread::start() {
  {
    std::lock_guard lk(mu_);
    if (asked_ || running_ || error_) return false;
    asked_ = true;
  }
  cv_.notify_all();
  return true;
}

bool SyncThread::idle() const {
  std::lock_guard lk(mu_);
  return !asked_ && !running_;
}

int SyncThread::failed() const {
  std::lock_guard lk(mu_);
  return error_;
}

int SyncThread::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !asked_ && !running_; });
  return error_;
}

void SyncThread::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return asked_ || closing_; });
    // A sync asked for before the close still runs: what it covers was promised.
    if (!asked_) return;
    asked_ = false;
    running_ = true;
    // Unlocked during the sync so start, idle, failed and wait never block on the disk.
    lk.unlock();
    const bool ok = sync_();
    // Read at once, before lk.lock() or anything else can change errno.
    const int e = errno;
    lk.lock();
    running_ = false;
    if (!ok && !error_) error_ = e ? e : EIO;
    cv_.notify_all();
  }
}

}  // namespace quorvel::audio::recorder

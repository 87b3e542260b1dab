// The clock every wait of the upload machinery runs on, so tests can run the 24-hour retry budget
// and the one-hour processing deadline in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>

namespace quorvel::upload {

class WaitClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;

  // With `lk` held: waits on `cv` until `ready()`, this clock reaches `deadline`, or a stop is
  // requested. Returns ready() as last seen.
  virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, time_point deadline,
                          std::stop_token stop, const std::function<bool()>& ready) const = 0;

  // Sleeps until the deadline; false when a stop was requested first.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) const;
  bool sleep_for(duration d, std::stop_token stop) const { return sleep_until(now() + d, stop); }
};

// The monotonic clock of the system.
const WaitClock& steady_wait_clock();

// Virtual time for tests. Time moves only through advance(), or, with `auto_advance`, by jumping
// straight to the deadline of every plain sleep (a single job then runs days in microseconds).
// Waiters notice an advance within a millisecond.
class ManualClock final : public WaitClock {
 public:
  explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}
  time_point now() const override { return time_point(duration(now_.load())); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, time_point deadline,
                  std::stop_token stop, const std::function<bool()>& ready) const override;
  bool sleep_until(time_point deadline, std::stop_token stop) const override;

  void advance(duration d) { now_ += d.count(); }
  // Sum of every plain sleep so far.
  duration slept() const { return duration(slept_.load()); }
  // Number of threads waiting on this clock right now (manual mode).
  int waiters() const { return waiters_.load(); }
  // Blocks until `n` threads wait on this clock and each has compared the present time with its
  // deadline, so an advance short of their deadlines has been seen and let pass. False only after
  // a generous real-time deadline.
  bool wait_for_waiters(int n) const;

 private:
  using Seen = std::list<duration::rep>;
  Seen::iterator note_waiter() const;
  void note_seen(Seen::iterator it, duration::rep t) const;
  void drop_waiter(Seen::iterator it) const;

  bool auto_advance_;
  mutable std::atomic<duration::rep> now_{duration(std::chrono::hours(1000)).count()};
  mutable std::atomic<duration::rep> slept_{0};
  mutable std::atomic<int> waiters_{0};
  mutable std::mutex seen_mu_;
  mutable std::condition_variable seen_cv_;
  mutable Seen seen_;  // per waiter, the time it last looked at
};

}  // namespace quorvel::upload

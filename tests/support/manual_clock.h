// Virtual time for tests. Both readings start at fixed points and move together, only through
// advance(), or, with `auto_advance`, by jumping straight to the deadline of every plain sleep (a
// single job then runs days in microseconds). Waiters notice an advance within a millisecond.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "time.h"

namespace quorvel::test {

class ManualClock final : public timeutil::Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  // The readings at the start: the wall clock at 2027-01-15T08:00:00Z, the steady one 1,000 hours
  // after its epoch.
  static constexpr timeutil::SysTime kSystemStart{std::chrono::seconds(1'800'000'000)};
  static constexpr timeutil::SteadyTime kSteadyStart{std::chrono::hours(1000)};

  explicit ManualClock(bool auto_advance = false) : auto_advance_(auto_advance) {}
  explicit ManualClock(timeutil::SysTime system_start) : system_start_(system_start) {}

  timeutil::SysTime now_system() const override {
    return system_start_ + std::chrono::duration_cast<timeutil::SysTime::duration>(now_steady() - kSteadyStart);
  }
  timeutil::SteadyTime now_steady() const override { return timeutil::SteadyTime(duration(now_.load())); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, timeutil::SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& ready) const override;
  bool sleep_until(timeutil::SteadyTime deadline, std::stop_token stop) const override;

  void advance(duration d) { now_ += d.count(); }
  // Moves both readings on until the wall reading is `t`.
  void advance_to(timeutil::SysTime t) { advance(t - now_system()); }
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

  bool auto_advance_ = false;
  timeutil::SysTime system_start_ = kSystemStart;
  mutable std::atomic<duration::rep> now_{kSteadyStart.time_since_epoch().count()};
  mutable std::atomic<duration::rep> slept_{0};
  mutable std::atomic<int> waiters_{0};
  mutable std::mutex seen_mu_;
  mutable std::condition_variable seen_cv_;
  mutable Seen seen_;  // per waiter, the time it last looked at
};

}  // namespace quorvel::test

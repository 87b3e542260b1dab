/*
 * Provides a test clock whose virtual time moves only when set or, in auto-advance mode, when
 * someone sleeps. Condition waits re-check it every real millisecond, and each waiter records the
 * virtual time it last saw, so wait_for_waiters can block (up to 30 real seconds) until n waiters
 * have noticed the current time.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace quorvel::test {

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                             timeutil::SteadyTime deadline, std::stop_token stop,
                             const std::function<bool()>& ready) const {
  // Virtual time has no timer to wake us, so look again every millisecond of real time.
  ++waiters_;
  const auto mine = note_waiter();
  while (!ready() && !stop.stop_requested()) {
    const auto t = now_steady();
    if (t >= deadline) break;
    note_seen(mine, t.time_since_epoch().count());
    cv.wait_for(lk, stop, std::chrono::milliseconds(1), ready);
  }
  drop_waiter(mine);
  --waiters_;
  return ready();
}

ManualClock::Seen::iterator ManualClock::note_waiter() const {
  std::lock_guard lk(seen_mu_);
  return seen_.insert(seen_.end(), -1);
}

void ManualClock::note_seen(Seen::iterator it, duration::rep t) const {
  std::lock_guard lk(seen_mu_);
  // Only a change wakes wait_for_waiters.
  if (*it == t) return;
  *it = t;
  seen_cv_.notify_all();
}

void ManualClock::drop_waiter(Seen::iterator it) const {
  std::lock_guard lk(seen_mu_);
  seen_.erase(it);
  seen_cv_.notify_all();
}

bool ManualClock::wait_for_waiters(int n) const {
  std::unique_lock lk(seen_mu_);
  return seen_cv_.wait_for(lk, std::chrono::seconds(30), [&] {
    const auto t = now_.load();
    return std::count(seen_.begin(), seen_.end(), t) >= n;
  });
}

bool ManualClock::sleep_until(timeutil::SteadyTime deadline, std::stop_token stop) const {
  const auto start = now_steady();
  if (auto_advance_) {
    if (stop.stop_requested()) return false;
    auto target = deadline.time_since_epoch().count();
    auto cur = now_.load();
    // Moves now_ forward only: from 100 with deadline 250 it becomes 250, but if another sleeper
    // already set 300 it stays 300; slept_ still grows by 150.
    while (cur < target && !now_.compare_exchange_weak(cur, target)) {
    }
    slept_ += std::max<duration::rep>(0, target - start.time_since_epoch().count());
    return true;
  }
  bool ok = Clock::sleep_until(deadline, stop);
  // Adds the planned span, not the real time slept.
  if (ok) slept_ += std::max<duration::rep>(0, (deadline - start).count());
  return ok;
}

}  // namespace quorvel::test

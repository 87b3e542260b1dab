/*
 * Provides the waits behind WaitClock: a plain sleep waits on its own condition variable with a
 * predicate that never holds, so only the deadline or a stop ends it. The steady clock hands waits
 * to the stop-aware condition_variable_any wait, while ManualClock polls virtual time every real
 * millisecond or, in auto-advance mode, jumps to each sleep's deadline.
 */
#include "upload/clock.h"

#include <algorithm>

namespace quorvel::upload {

// Nothing else can reach `m` or `cv`, so no notify ever arrives.
bool WaitClock::sleep_until(time_point deadline, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  wait_until(lk, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, time_point deadline,
                  std::stop_token stop, const std::function<bool()>& ready) const override {
    return cv.wait_until(lk, stop, deadline, ready);
  }
};

}  // namespace

// One shared instance for every caller.
const WaitClock& steady_wait_clock() {
  static const SteadyWaitClock c;
  return c;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, time_point deadline,
                             std::stop_token stop, const std::function<bool()>& ready) const {
  // Virtual time has no timer to wake us, so look again every millisecond of real time.
  ++waiters_;
  while (!ready() && now() < deadline && !stop.stop_requested())
    cv.wait_for(lk, stop, std::chrono::milliseconds(1), ready);
  --waiters_;
  return ready();
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token stop) const {
  const auto start = now();
  if (auto_advance_) {
    if (stop.stop_requested()) return false;
    auto target = deadline.time_since_epoch().count();
    auto cur = now_.load();
    // Raises the time only forward: if another thread already moved it past this deadline, it
    // stays.
    while (cur < target && !now_.compare_exchange_weak(cur, target)) {
    }
    slept_ += std::max<duration::rep>(0, target - start.time_since_epoch().count());
    return true;
  }
  bool ok = WaitClock::sleep_until(deadline, stop);
  // Only completed sleeps count towards slept().
  if (ok) slept_ += std::max<duration::rep>(0, (deadline - start).count());
  return ok;
}

}  // namespace quorvel::upload

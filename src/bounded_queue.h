// Bounded multi-producer channel used for the upload queue, the audio chunks and the log lines.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quorvel {

// `CondVar` is std::condition_variable_any for a consumer whose waits also end on a stop token.
template <class T, class CondVar = std::condition_variable>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Waits for room; false when the queue is closed (the item is dropped).
  bool send(T v) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(T v) {
    std::lock_guard lk(m_);
    if (closed_) return TrySend::Closed;
    if (q_.size() >= cap_) return TrySend::Full;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return TrySend::Sent;
  }

  // Waits for an item; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  template <class Clock, class Dur>
  std::optional<T> recv_until(const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock lk(m_);
    not_empty_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  // Waits through `wait(lock, cv, ready)`, for a consumer whose waits run on a clock of its own,
  // until an item is queued or the queue is closed; returns what `wait` returns.
  template <class Wait>
  bool wait_ready(Wait&& wait) {
    std::unique_lock lk(m_);
    return wait(lk, not_empty_, [&] { return closed_ || !q_.empty(); });
  }

  // Waits for an item, then moves every queued item (up to `max`) into `out` under one lock, so a
  // consumer of many small items does not contend with the senders once per item. False once
  // closed and drained.
  template <class Out>
  bool recv_many(Out& out, size_t max) {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    const size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    not_full_.notify_all();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    return pop_locked();
  }

  // Closes the queue; waiting senders fail, queued items stay readable unless `discard`.
  void close(bool discard = false) {
    std::lock_guard lk(m_);
    closed_ = true;
    if (discard) q_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const size_t cap_;
  mutable std::mutex m_;
  CondVar not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace quorvel

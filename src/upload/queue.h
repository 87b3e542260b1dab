// The upload worker's queue: a bounded FIFO channel (room for 64 messages) that any thread may send
// on and only the worker reads. Once the worker has ended the channel is closed for good.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "../error.h"
#include "clock.h"

namespace quorvel::upload {

// UploadMessage::Upload carries a local recording id; StopMessage (UploadMessage::Shutdown) ends
// the worker.
struct StopMessage {};
using UploadMessage = std::variant<std::string, StopMessage>;

inline constexpr size_t kUploadQueueCapacity = 64;
inline constexpr const char* kQueueClosedText = "upload queue closed: channel closed";

class UploadChannel {
 public:
  explicit UploadChannel(size_t capacity = kUploadQueueCapacity) : cap_(capacity) {}

  // Waits for room; false when the channel is closed (the message is dropped).
  bool send(UploadMessage m) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(m));
    not_empty_.notify_one();
    return true;
  }

  // UploadQueue::submit: fails with Internal "upload queue closed: channel closed" once closed.
  VoidResult submit(std::string id) {
    if (!send(UploadMessage(std::move(id)))) return fail(AppError::internal(kQueueClosedText));
    return {};
  }
  // UploadQueue::shutdown: nothing happens when the worker has already ended.
  void shutdown() { send(UploadMessage(StopMessage{})); }

  std::optional<UploadMessage> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }
  std::optional<UploadMessage> recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  // Waits until a message is queued, the channel is closed, `deadline` passes on `clock`, or a stop
  // is requested. True when a message is ready or the channel is closed.
  bool wait_ready(const WaitClock& clock, WaitClock::time_point deadline, std::stop_token stop) {
    std::unique_lock lk(mu_);
    return clock.wait_until(lk, not_empty_, deadline, stop, [&] { return closed_ || !q_.empty(); });
  }

  // Ends the channel: queued messages are discarded, waiting and later senders fail.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<UploadMessage> pop_locked() {
    if (q_.empty()) return std::nullopt;
    UploadMessage m = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return m;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_, not_empty_;
  std::deque<UploadMessage> q_;
  bool closed_ = false;
};

// The sending side, shared and cheap to copy.
using UploadQueue = std::shared_ptr<UploadChannel>;

inline UploadQueue make_queue() { return std::make_shared<UploadChannel>(kUploadQueueCapacity); }

// Waits for room; fails with Internal "upload queue closed: channel closed" once the worker ended.
inline VoidResult queue_recording(const UploadQueue& q, std::string id) { return q->submit(std::move(id)); }

// Sends the worker's stop message; fails at once when the queue is already closed.
inline VoidResult request_shutdown(const UploadQueue& q) {
  if (!q->send(UploadMessage(StopMessage{}))) return fail(AppError::internal(kQueueClosedText));
  return {};
}

}  // namespace quorvel::upload

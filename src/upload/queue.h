// The upload worker's queue: a bounded FIFO channel (room for 64 messages) that any thread may send
// on and only the worker reads. Once the worker has ended the channel is closed for good.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "../bounded_queue.h"
#include "../error.h"
#include "../time.h"

namespace quorvel::upload {

// The stop of each running job by its recording's id, so that deleting a recording ends its job's
// waits at once instead of after them.
class JobCancels {
 public:
  // The job's own stop, requested also when `process` is; it stays registered until `done`.
  std::stop_token enter(const std::string& id, std::stop_token process);
  void done(const std::string& id);
  void cancel(const std::string& id);

 private:
  struct Entry {
    std::stop_source source;
    std::unique_ptr<std::stop_callback<std::function<void()>>> follow;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> jobs_;
};

// UploadMessage::Upload carries a local recording id; StopMessage (UploadMessage::Shutdown) ends
// the worker.
struct StopMessage {};
using UploadMessage = std::variant<std::string, StopMessage>;

inline constexpr size_t kUploadQueueCapacity = 64;
inline constexpr const char* kQueueClosedText = "upload queue closed: channel closed";

class UploadChannel {
 public:
  explicit UploadChannel(size_t capacity = kUploadQueueCapacity) : q_(capacity) {}

  // Waits for room; false when the channel is closed (the message is dropped).
  bool send(UploadMessage m) { return q_.send(std::move(m)); }

  // UploadQueue::submit: fails with Internal "upload queue closed: channel closed" once closed.
  VoidResult submit(std::string id) {
    if (!send(UploadMessage(std::move(id)))) return fail(AppError::internal(kQueueClosedText));
    return {};
  }
  // UploadQueue::shutdown: nothing happens when the worker has already ended.
  void shutdown() { send(UploadMessage(StopMessage{})); }

  std::optional<UploadMessage> try_recv() { return q_.try_recv(); }
  std::optional<UploadMessage> recv() { return q_.recv(); }

  // Waits until a message is queued, the channel is closed, `deadline` passes on `clock`, or a stop
  // is requested. True when a message is ready or the channel is closed.
  bool wait_ready(const timeutil::Clock& clock, timeutil::SteadyTime deadline, std::stop_token stop) {
    return q_.wait_ready([&](std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, const auto& ready) {
      return clock.wait_until(lk, cv, deadline, stop, ready);
    });
  }

  // Ends the channel: queued messages are discarded, waiting and later senders fail.
  void close() { q_.close(/*discard=*/true); }

  bool closed() const { return q_.closed(); }
  size_t size() const { return q_.size(); }
  size_t capacity() const { return q_.capacity(); }

  // The running jobs of the worker that reads this channel, for a deletion to end.
  const std::shared_ptr<JobCancels>& cancels() const { return cancels_; }

 private:
  std::shared_ptr<JobCancels> cancels_ = std::make_shared<JobCancels>();
  BoundedQueue<UploadMessage, std::condition_variable_any> q_;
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

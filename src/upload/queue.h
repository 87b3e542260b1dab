// The sending side of the upload worker's queue (room for 64 messages).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "../bounded_queue.h"
#include "../error.h"

namespace quorvel::upload {

struct StopMessage {};
using UploadMessage = std::variant<std::string, StopMessage>;
using UploadQueue = std::shared_ptr<BoundedQueue<UploadMessage>>;

inline constexpr size_t kUploadQueueCapacity = 64;

inline UploadQueue make_queue() { return std::make_shared<BoundedQueue<UploadMessage>>(kUploadQueueCapacity); }

// Waits for room; fails with Internal "upload queue closed: channel closed" once the worker ended.
inline VoidResult queue_recording(const UploadQueue& q, std::string id) {
  if (!q->send(UploadMessage(std::move(id)))) return fail(AppError::internal("upload queue closed: channel closed"));
  return {};
}

// Sends the worker's stop message; fails at once when the queue is already closed.
inline VoidResult request_shutdown(const UploadQueue& q) {
  if (!q->send(UploadMessage(StopMessage{}))) return fail(AppError::internal("upload queue closed: channel closed"));
  return {};
}

}  // namespace quorvel::upload

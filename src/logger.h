// The JSON-lines logger: each event is formatted on the emitting thread and queued; one writer
// thread of its own writes the lines to the file of their UTC day in the logs folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bounded_queue.h"
#include "error.h"
#include "logging.h"
#include "platform/file.h"
#include "time.h"

namespace quorvel::logging {

inline constexpr size_t kQueueCapacity = 128'000;

// True for the levels that are written (INFO and above).
inline bool enabled(Level l) { return l == Level::Info || l == Level::Warn || l == Level::Error; }

// One complete JSON line (with the line feed) for an event at time `t`.
std::string format_line(Level level, timeutil::SysTime t, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// "quorvel.log.YYYY-MM-DD" for the UTC date of `t`.
std::string file_name_for(timeutil::SysTime t);

// A folder of daily files fed by a bounded queue and one writer thread.
class Logger {
 public:
  struct Options {
    size_t capacity = kQueueCapacity;
    bool start_paused = false;  // the writer waits for resume_writer() before its first line
  };

  // Opens the day's file (creating the folder when missing) and starts the writer thread.
  static Result<std::unique_ptr<Logger>> open(const std::filesystem::path& dir, const timeutil::Clock& clock,
                                              Options opts);
  static Result<std::unique_ptr<Logger>> open(const std::filesystem::path& dir, const timeutil::Clock& clock) {
    return open(dir, clock, Options{});
  }
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats on the calling thread and queues the line; drops it when the queue is full.
  void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
  // Queues a line formatted elsewhere.
  void offer(std::string line);

  void resume_writer();
  // Waits until every line queued so far has been written. The program never calls it.
  void flush_for_tests();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Logger(std::filesystem::path dir, const timeutil::Clock& clock, Options opts,
         std::unique_ptr<platform::WritableFile> file, int64_t next_day);
  void run();
  std::optional<int64_t> rotation_due() const;  // the new UTC day once the boundary is reached
  void rotate_to(int64_t day);
  void write_all(const std::string& buf);

  const std::filesystem::path dir_;
  const timeutil::Clock& clock_;
  BoundedQueue<std::string> queue_;

  // Writer thread only.
  std::unique_ptr<platform::WritableFile> file_;
  int64_t next_day_secs_;  // start of the next UTC day, seconds since the epoch

  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool paused_;
  uint64_t written_ = 0;  // lines taken and handled by the writer

  std::thread writer_;
};

}  // namespace quorvel::logging

#include "logger.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "utf8.h"

namespace quorvel::logging {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDaySecs = 86'400;
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchLines = 4096;
constexpr auto kGatherPause = std::chrono::milliseconds(1);

// A JSON string. Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid sequence,
// so a stray byte in a path never breaks the line.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back('\\');
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    const utf8::CodePoint cp = utf8::decode(s, i);
    if (cp.valid) out.append(s.data() + i, cp.length);
    else out.append("\xEF\xBF\xBD");
    i += cp.length;
  }
  out.push_back('"');
}

void put_value(std::string& out, const Value& v) {
  char buf[32];
  if (const auto* s = std::get_if<std::string>(&v)) {
    put_string(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, *i).ptr - buf));
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, *u).ptr - buf));
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.append(*b ? "true" : "false");
  } else {
    const double d = std::get<double>(v);
    if (d != d || d - d != 0) {  // NaN or infinite: JSON has no such number
      out.append("null");
      return;
    }
    char* end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    out.append(buf, size_t(end - buf));
    if (std::string_view(buf, end - buf).find_first_of(".eE") == std::string_view::npos) out.append(".0");
  }
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

int64_t day_of(timeutil::SysTime t) { return timeutil::day_number(t); }

std::string file_name_of_day(int64_t day) {
  std::string name = "quorvel.log.";
  timeutil::append_date(name, day);
  return name;
}

// Append, create; the lines can name clients and paths, so the file is the user's alone.
std::unique_ptr<platform::WritableFile> open_day_file(const fs::path& dir, int64_t day) {
  return platform::system_files().create(dir / file_name_of_day(day), platform::Create::Append, 0600);
}

}  // namespace

std::string format_line(Level level, timeutil::SysTime t, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(160 + message.size() + target.size() + fields.size() * 32);
  out.append("{\"timestamp\":\"");
  timeutil::append_utc_micros(out, t);
  out.append("\",\"level\":\"");
  out.append(level_name(level));
  out.append("\",\"fields\":{\"message\":");
  put_string(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    put_string(out, f.name ? std::string_view(f.name) : std::string_view());
    out.push_back(':');
    put_value(out, f.value);
  }
  out.append("},\"target\":");
  put_string(out, target);
  out.append("}\n");
  return out;
}

std::string file_name_for(timeutil::SysTime t) { return file_name_of_day(day_of(t)); }

Result<std::unique_ptr<Logger>> Logger::open(const fs::path& dir, const timeutil::Clock& clock, Options opts) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io("failed to create log folder: " + AppError::from_io(ec).text()));
  const int64_t day = day_of(clock.now_system());
  auto file = open_day_file(dir, day);
  if (!file) return fail(AppError::io("failed to create initial log file: " + AppError::io_text(errno)));
  return std::unique_ptr<Logger>(new Logger(dir, clock, opts, std::move(file), (day + 1) * kDaySecs));
}

Logger::Logger(fs::path dir, const timeutil::Clock& clock, Options opts, std::unique_ptr<platform::WritableFile> file,
               int64_t next_day)
    : dir_(std::move(dir)),
      clock_(clock),
      queue_(opts.capacity),
      file_(std::move(file)),
      next_day_secs_(next_day),
      paused_(opts.start_paused) {
  writer_ = std::thread([this] { run(); });
}

Logger::~Logger() {
  resume_writer();
  queue_.close();
  if (writer_.joinable()) writer_.join();
}

void Logger::emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  offer(format_line(level, clock_.now_system(), target, message, fields));
}

void Logger::offer(std::string line) {
  if (queue_.try_send(std::move(line)) == BoundedQueue<std::string>::TrySend::Sent)
    queued_.fetch_add(1, std::memory_order_release);
  else dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::resume_writer() {
  {
    std::lock_guard lk(m_);
    paused_ = false;
  }
  cv_.notify_all();
}

void Logger::flush_for_tests() {
  const uint64_t target = queued_.load(std::memory_order_acquire);
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return written_ >= target; });
}

std::optional<int64_t> Logger::rotation_due() const {
  // The boundary is a whole day, so comparing the day's start is the same as comparing the time.
  const int64_t day = timeutil::day_number(clock_.now_system());
  if (day * kDaySecs < next_day_secs_) return std::nullopt;
  return day;
}

void Logger::rotate_to(int64_t day) {
  // The boundary moves on even when the new file cannot be opened: the lines keep going into the
  // previous file until the next day instead of trying an open for every line.
  next_day_secs_ = (day + 1) * kDaySecs;
  if (auto file = open_day_file(dir_, day)) file_ = std::move(file);
}

// On failure the lines are lost.
void Logger::write_all(const std::string& buf) { file_->write_all(buf); }

void Logger::run() {
  {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !paused_; });
  }
  std::string buf;
  buf.reserve(kBatchBytes + 1024);
  std::vector<std::string> batch;
  batch.reserve(kBatchLines);
  while (queue_.recv_many(batch, kBatchLines)) {
    // The day is checked before every line; lines of one day go out in writes of up to 64 KiB.
    buf.clear();
    for (const std::string& line : batch) {
      if (auto day = rotation_due()) {
        write_all(buf);  // what came before belongs to the previous day's file
        buf.clear();
        rotate_to(*day);
      }
      if (buf.size() + line.size() > kBatchBytes) {
        write_all(buf);
        buf.clear();
      }
      buf.append(line);
    }
    write_all(buf);
    const bool drained = batch.size() < kBatchLines;
    {
      std::lock_guard lk(m_);
      written_ += batch.size();
    }
    batch.clear();
    cv_.notify_all();
    // Waking a sleeping writer costs the emitting thread a system call; pausing after the queue
    // ran dry lets a burst gather, so emitters find the writer busy rather than waiting.
    if (drained) std::this_thread::sleep_for(kGatherPause);
  }
}

}  // namespace quorvel::logging

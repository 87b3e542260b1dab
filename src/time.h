// Times and ids: RFC 3339 texts, UUID version 7, and injectable clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvel::timeutil {

using SysTime = std::chrono::system_clock::time_point;

// UTC instant as seconds since the epoch plus nanoseconds (0..999'999'999).
struct Instant {
  int64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const Instant&) const = default;
  auto operator<=>(const Instant&) const = default;
  static Instant from(SysTime t);
  SysTime to_sys() const;
  int64_t millis() const { return secs * 1000 + nanos / 1'000'000; }
};

enum class Offset { PlusZero, Z };  // "+00:00" or "Z"

// "2026-05-27T09:41:03.25+00:00": the fraction has 3, 6 or 9 digits, only when not zero.
std::string rfc3339(Instant t, Offset off = Offset::PlusZero);
std::string now_rfc3339();

// "YYYY-MM-DD[Tt ]HH:MM:SS[.f*](Z|z|±HH:MM)", calendar checked; a leap second reads as the last
// instant of its minute. Instant::millis() of the result sorts texts of any offset.
std::optional<Instant> parse_rfc3339(std::string_view s);
// SQLite's CURRENT_TIMESTAMP form "YYYY-MM-DD HH:MM:SS" (UTC).
std::optional<Instant> parse_sqlite_timestamp(std::string_view s);
// Stored time text as SQLite's date functions read it: the RFC 3339 form whose seconds and zone may
// be left out ("YYYY-MM-DD HH:MM" is UTC).
std::optional<Instant> parse_sqlite_text(std::string_view s);
// A Julian day number (SQLite's REAL time form); nullopt when not finite or out of range.
std::optional<Instant> from_julian_day(double jd);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Day number (days since 1970-01-01, UTC) of a time.
int64_t day_number(SysTime t);
// Appends "YYYY-MM-DD" of a day number.
void append_date(std::string& out, int64_t day);
// Appends "2026-05-27T09:41:03.123456Z": six fraction digits always, rounded down.
void append_utc_micros(std::string& out, SysTime t);

// New UUID v7 text, strictly increasing within the process.
std::string uuid_v7();

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock every reading of the time and every timed wait runs on, so tests can run a 24-hour
// retry budget or an hour's deadline in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now_system() const = 0;
  virtual SteadyTime now_steady() const = 0;

  // With `lk` held: waits on `cv` until `ready()`, the steady reading reaches `deadline`, or a stop
  // is requested. Returns ready() as last seen.
  virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, SteadyTime deadline,
                          std::stop_token stop, const std::function<bool()>& ready) const = 0;

  // Sleeps until the deadline; false when a stop was requested first.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) const;
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) const {
    return sleep_until(now_steady() + d, stop);
  }
};
const Clock& system_clock();

}  // namespace quorvel::timeutil

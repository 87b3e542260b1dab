/*
 * Converts between system-clock times, the Instant pair of seconds and nanoseconds, calendar dates
 * and RFC 3339 or SQLite time texts. It also mints UUID version 7 ids and supplies the real clock.
 * Writing and parsing both go through days_from_civil and civil_from_days, which map a proleptic
 * Gregorian date to a day count from 1970-01-01 and back. Every split of a signed count rounds
 * toward minus infinity, so times before the epoch still get a fraction and a time of day in
 * range. uuid_v7 keeps its last millisecond and counter in function statics behind one mutex.
 */
#include "time.h"

#include <fmt/format.h>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/random.h"

namespace quorvel::timeutil {

// C++ division truncates toward zero, so a negative remainder is moved back into range. For
// example, -1.5 s first gives s = -1, r = -500'000'000, and after the correction s = -2, r =
// 500'000'000.
Instant Instant::from(SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    s -= 1;
  }
  return Instant{s, static_cast<uint32_t>(r)};
}

SysTime Instant::to_sys() const {
  using namespace std::chrono;
  return SysTime(duration_cast<SysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Counts from a year that starts on 1 March, so the leap day ends the year; an era is 400 years of
// 146097 days. Example: 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil. It shifts to the March-based count, finds the 400-year era, then the
// year and the day within it, and finally the month; day 0 gives 1970, 1, 1.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string rfc3339(Instant t, Offset off) {
  // Floor split into day and second of day, so secs = -1 is written as 1969-12-31T23:59:59.
  int64_t days = t.secs / 86400;
  int64_t rem = t.secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60);
  // Writes the fewest of 3, 6 or 9 digits that hold the fraction exactly: 250'000'000 gives
  // ".250", 123'456'000 gives ".123456" and 1 gives ".000000001".
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1000 == 0) out += fmt::format(".{:06}", t.nanos / 1000);
    else out += fmt::format(".{:09}", t.nanos);
  }
  // Instant is always UTC, so only the spelling of the zero offset is chosen here.
  out += off == Offset::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// Division rounded toward minus infinity: floor_div(-1, 86400) is -1, where -1 / 86400 is 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes the decimal digits of v, left-padded with zeros to at least `width`; a longer number is
// not cut. A negative value is written as 0.
void put_digits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? 0 : uint64_t(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Seconds and microseconds since the epoch, rounded down.
void split_micros(SysTime t, int64_t& secs, int64_t& micros) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounding down to whole microseconds first and then floor-splitting keeps micros in 0..999'999
  // for times before the epoch too.
  secs = floor_div(us, 1'000'000);
  micros = us - secs * 1'000'000;
}

}  // namespace

int64_t day_number(SysTime t) {
  int64_t secs, micros;
  split_micros(t, secs, micros);
  return floor_div(secs, 86400);
}

void append_date(std::string& out, int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  put_digits(out, y, 4);
  out.push_back('-');
  put_digits(out, m, 2);
  out.push_back('-');
  put_digits(out, d, 2);
}

void append_utc_micros(std::string& out, SysTime t) {
  int64_t secs, micros;
  split_micros(t, secs, micros);
  const int64_t day = floor_div(secs, 86400);
  // Second of the day, always 0..86399 because `day` was floored.
  const int64_t sod = secs - day * 86400;
  append_date(out, day);
  out.push_back('T');
  put_digits(out, sod / 3600, 2);
  out.push_back(':');
  put_digits(out, sod / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, sod % 60, 2);
  out.push_back('.');
  put_digits(out, micros, 6);
  out.push_back('Z');
}

std::string now_rfc3339() { return rfc3339(Instant::from(std::chrono::system_clock::now())); }

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : dm[m - 1];
}

// Date, "T", "t" or " ", HH:MM, then ":SS[.fraction]" and a zone ("Z", "z" or ±HH:MM). `full`
// requires the seconds and the zone; otherwise either may be left out and no zone means UTC.
// A leap second reads as the last instant of its minute.
std::optional<Instant> parse_date_time(std::string_view s, bool full) {
  // The positions are fixed: the date fills 0..9, the separator 10 and HH:MM 11..15. A text
  // shorter than 16 is refused before any of those indexes is read.
  int y, mo, d, h, mi, sec = 0;
  if (s.size() < 16 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi)) return std::nullopt;
  size_t p = 16;
  uint32_t nanos = 0;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, sec)) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == '.') {
      ++p;
      const size_t start = p;
      uint32_t scale = 100'000'000;  // digits past the nanosecond are read and dropped
      // Each digit weighs a tenth of the one before, so ".5" gives 500'000'000. After the ninth
      // digit `scale` is 0, so ".1234567891" gives 123'456'789.
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        nanos += static_cast<uint32_t>(s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      // A dot with no digit after it is refused.
      if (p == start) return std::nullopt;
    }
  } else if (full) {
    return std::nullopt;
  }
  int64_t offset = 0;
  if (p == s.size()) {
    if (full) return std::nullopt;
  } else if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (p + 6 != s.size() || !digits(s, p + 1, 2, oh) || s[p + 3] != ':' || !digits(s, p + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is subtracted below, so 11:41 at +02:00 becomes 09:41 UTC.
    offset = (s[p] == '+' ? 1 : -1) * int64_t(oh * 3600 + om * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  // The calendar is checked only after the whole text is read. The month test comes first, so
  // days_in_month indexes its table only with 1..12.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  if (sec == 60) sec = 59, nanos = 999'999'999;
  return Instant{days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset, nanos};
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) { return parse_date_time(s, true); }

std::optional<Instant> parse_sqlite_timestamp(std::string_view s) {
  // Exactly 19 characters with a space leave no room for a fraction or a zone, so the text always
  // reads as UTC.
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  return parse_date_time(s, false);
}

std::optional<Instant> parse_sqlite_text(std::string_view s) { return parse_date_time(s, false); }

std::optional<Instant> from_julian_day(double jd) {
  // 2440587.5 is the Julian day of 1970-01-01T00:00Z, so this gives seconds since the epoch.
  const double secs = (jd - 2440587.5) * 86400.0;
  // Besides rejecting NaN and infinities, the bound keeps secs * 1000, as millis() computes it,
  // within int64.
  if (!std::isfinite(secs) || std::fabs(secs) > 9.2e15) return std::nullopt;
  const double whole = std::floor(secs);
  auto nanos = int64_t(std::llround((secs - whole) * 1e9));
  int64_t s = int64_t(whole);
  // Rounding the fraction can reach a full second, which is carried into s.
  if (nanos >= 1'000'000'000) ++s, nanos -= 1'000'000'000;
  return Instant{s, uint32_t(nanos)};
}

// Lays out, big-endian, 48 bits of Unix milliseconds, the version nibble 7, a 12-bit sequence, the
// variant bits 10 and 62 random bits, then writes them as lower-case hex. Since that hex sorts
// like the bytes, text order follows call order.
std::string uuid_v7() {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint16_t counter = 0;
  unsigned char rnd[10];
  platform::fill_random(rnd, "a UUID");
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint16_t seq;
  {
    std::lock_guard lk(mu);
    // A later millisecond restarts the counter at a random value of at most 1023, leaving at least
    // 3072 steps. The same or an earlier reading, as when the wall clock steps back, only counts
    // up from the stored millisecond, so ids never go backwards.
    if (ms > last_ms) {
      last_ms = ms;
      counter = static_cast<uint16_t>(((rnd[0] << 8) | rnd[1]) & 0x3FF);  // leave room to count up
    } else if (counter >= 0xFFF) {
      last_ms += 1;  // counter exhausted: borrow the next millisecond
      counter = 0;
    } else {
      counter += 1;
    }
    ms = last_ms;
    seq = counter;
  }
  unsigned char b[16];
  // Low 48 bits of the millisecond count, most significant byte first.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(seq & 0xFF);
  // The top two bits 10 mark the variant; six random bits follow.
  b[8] = static_cast<unsigned char>(0x80 | (rnd[2] & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = rnd[i - 6];
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// Waits on a private mutex and condition variable that nothing notifies, with a predicate that is
// never true, so only the deadline or a stop ends it. Going through wait_until lets a test clock
// decide when the deadline arrives.
bool Clock::sleep_until(SteadyTime deadline, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  wait_until(lk, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

namespace {
class SystemClock final : public Clock {
 public:
  SysTime now_system() const override { return std::chrono::system_clock::now(); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, SteadyTime deadline,
                  std::stop_token stop, const std::function<bool()>& ready) const override {
    // The stop_token overload also wakes when a stop is requested, and returns ready() as last
    // checked.
    return cv.wait_until(lk, stop, deadline, ready);
  }
};
}  // namespace

// A single SystemClock, built on the first call and shared by every caller.
const Clock& system_clock() {
  static SystemClock c;
  return c;
}

}  // namespace quorvel::timeutil

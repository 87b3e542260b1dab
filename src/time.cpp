#include "time.h"

#include <sys/random.h>

#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace quorvel::timeutil {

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

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1000 == 0) out += fmt::format(".{:06}", t.nanos / 1000);
    else out += fmt::format(".{:09}", t.nanos);
  }
  out += off == Offset::Z ? "Z" : "+00:00";
  return out;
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

std::optional<int64_t> date_time_secs(std::string_view s, char sep_ok_mask_T_space) {
  (void)sep_ok_mask_T_space;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto base = date_time_secs(s, 0);
  if (!base) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint64_t frac = 0;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + static_cast<uint64_t>(s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    nanos = static_cast<uint32_t>(frac);
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return Instant{*base - offset, nanos};
}

std::optional<Instant> parse_sqlite_timestamp(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  auto base = date_time_secs(s, 0);
  if (!base) return std::nullopt;
  return Instant{*base, 0};
}

std::string uuid_v7() {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint16_t counter = 0;
  unsigned char rnd[10];
  size_t got = 0;
  while (got < sizeof rnd) {
    ssize_t n = getrandom(rnd + got, sizeof rnd - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  uint16_t seq;
  {
    std::lock_guard lk(mu);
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
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<unsigned char>(seq & 0xFF);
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

namespace {
class SystemClock final : public Clock {
 public:
  SysTime now_system() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static SystemClock c;
  return c;
}

}  // namespace quorvel::timeutil

/*
 * Parses semantic version strings strictly and ranks them. parse_version first splits off the
 * build part after '+', then the pre-release part after the first '-', and then requires exactly
 * three numeric core parts. compare orders the core numbers and then the pre-release identifiers,
 * ignoring the build.
 */
#include "semver.h"

#include <charconv>

namespace quorvel::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Leading zeros are refused, and from_chars fails when the digits exceed uint64_t, so
// "99999999999999999999" gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always returns at least one piece and keeps empty ones: "a..b" gives {"a", "", "b"} and "" gives
// {""}, so callers reject empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The '+' is split off first because build identifiers may themselves contain '-'; leading zeros
  // are allowed there.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    const auto build = core.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_ident(id)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(core.substr(dash + 1))) {
      if (!is_ident(id)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros, which lets compare rank them
      // by length.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool nx = is_digits(x), ny = is_digits(y);
    if (nx && ny) {
      // Long digit strings compare by length first, so no overflow decides.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha.1 is above
  // 1.0.0-alpha.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace quorvel::updater

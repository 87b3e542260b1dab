/*
 * Decodes UTF-8 one code point at a time under a single well-formedness rule, and builds
 * validation, lossy repair, trimming and UTF-16 counting on that decoder. valid, lossy and trim
 * advance by the returned length, so an ill-formed run is consumed as its maximal subpart and the
 * walk moves at least one byte per step. utf16_length steps one byte past an ill-formed sequence
 * instead.
 */
#include "utf8.h"

namespace quorvel::utf8 {

CodePoint decode(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  // Only the second byte is narrowed. After E0 it must be at least A0, which refuses overlong
  // forms. After ED it must be at most 9F, which refuses surrogates. After F0 it must be at least
  // 90, and after F4 at most 8F, which refuses values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  // C0, C1, F5 to FF and stray continuation bytes begin no sequence, so each is taken as one
  // ill-formed byte.
  if (len == 0) return {0xFFFD, 1, false};
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // k counts the bytes accepted so far. For E2 82 followed by 'x', the call reports length 2, and
  // 'x' is decoded on the next step.
  if (k != len) return {0xFFFD, k, false};
  return {cp, len, true};
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const CodePoint c = decode(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const CodePoint c = decode(s, i);
    // A valid code point copies its original bytes. An ill-formed subpart becomes the three bytes
    // of U+FFFD.
    if (c.valid) out.append(s, i, c.length);
    else out.append("\xEF\xBF\xBD");
    i += c.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  for (;;) {
    // An empty input, or one that is all white space, yields an empty view.
    if (b == s.size()) return s.substr(b, 0);
    const CodePoint c = decode(s, b);
    if (!c.valid || !is_white_space(c.value)) break;
    b += c.length;
  }
  size_t e = b;  // end of the last code point that is not white space
  for (size_t i = b; i < s.size();) {
    const CodePoint c = decode(s, i);
    i += c.length;
    // e moves past each code point that is not white space, and ill-formed bytes count as content,
    // so only trailing white space is cut.
    if (!c.valid || !is_white_space(c.value)) e = i;
  }
  return s.substr(b, e - b);
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const CodePoint c = decode(s, i);
    if (!c.valid) {
      ++units;
      // This advances by one byte rather than by the subpart length, so E2 82 'a' counts 3 units.
      ++i;
      continue;
    }
    units += c.value >= 0x10000 ? 2 : 1;
    i += c.length;
  }
  return units;
}

}  // namespace quorvel::utf8

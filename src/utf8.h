// UTF-8 as the program reads it: one validity rule (no overlong forms, no surrogates, nothing above
// U+10FFFF), Unicode White_Space trimming and UTF-16 lengths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

struct CodePoint {
  char32_t value = 0;  // U+FFFD when !valid
  size_t length = 0;   // bytes taken; for an ill-formed sequence its maximal subpart (at least 1)
  bool valid = false;
};

// Decodes the code point starting at s[i] (i < s.size()).
CodePoint decode(std::string_view s, size_t i);

bool valid(std::string_view s);

// Each maximal ill-formed subpart becomes one U+FFFD (as the Unicode standard recommends).
std::string lossy(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space code points at both ends; an ill-formed byte ends the trimming.
std::string_view trim(std::string_view s);

// Length in UTF-16 code units: characters outside the BMP count 2, every byte of an ill-formed
// sequence counts 1.
size_t utf16_length(std::string_view s);

}  // namespace quorvel::utf8

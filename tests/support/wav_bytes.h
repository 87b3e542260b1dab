// Test helper: WAV file bytes built field by field, so tests can also write odd or broken files.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Tests name only the options they change; g++ would warn about every other one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvel::upload::testwav {

struct WavOptions {
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  uint16_t format_tag = 1;             // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t sub_format = 1;             // for the extensible format
  std::optional<uint16_t> valid_bits;  // for the extensible format; default: bits
  std::optional<uint32_t> data_size;   // announced size; default: the bytes given
  bool extra_chunk = false;            // a LIST chunk of odd size before "data"
};

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_tag(std::vector<uint8_t>& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}

inline std::vector<uint8_t> wav_bytes(const WavOptions& o, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b;
  b.reserve(128 + data.size());
  put_tag(b, "RIFF");
  put32(b, 0);  // patched below
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  const bool ext = o.format_tag == 0xFFFE;
  put32(b, ext ? 40 : 16);
  put16(b, o.format_tag);
  put16(b, o.channels);
  put32(b, o.rate);
  const uint16_t bytes = uint16_t((o.bits + 7) / 8);
  put32(b, o.rate * o.channels * bytes);
  put16(b, uint16_t(o.channels * bytes));
  put16(b, o.bits);
  if (ext) {
    put16(b, 22);
    put16(b, o.valid_bits.value_or(o.bits));
    put32(b, 0);
    put16(b, o.sub_format);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
  }
  if (o.extra_chunk) {
    put_tag(b, "LIST");
    put32(b, 5);
    b.insert(b.end(), {'I', 'N', 'F', 'O', 'x', 0});
  }
  put_tag(b, "data");
  put32(b, o.data_size.value_or(uint32_t(data.size())));
  b.insert(b.end(), data.begin(), data.end());
  const uint32_t riff = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(riff >> (8 * i));
  return b;
}

inline std::vector<uint8_t> pcm16(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b;
  for (int16_t v : s) put16(b, uint16_t(v));
  return b;
}

// Interleaved tones: channel c carries a sine of freqs[c] Hz at the given amplitude.
inline std::vector<int16_t> tones(size_t frames, uint32_t rate, const std::vector<double>& freqs, double amp = 8000) {
  std::vector<int16_t> s;
  s.reserve(frames * freqs.size());
  for (size_t i = 0; i < frames; ++i)
    for (double f : freqs) s.push_back(int16_t(std::lround(amp * std::sin(2 * M_PI * f * double(i) / rate))));
  return s;
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace quorvel::upload::testwav

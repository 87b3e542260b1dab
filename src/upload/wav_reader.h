// Reader of RIFF/WAVE files: the header (channels, rate, sample format) and the samples as 16-bit
// integers, bounded by the count that the data chunk announces and by the bytes actually present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../error.h"
#include "../platform/file.h"

namespace quorvel::upload::wav {

enum class SampleFormat { Int, Float };

// "Int" or "Float".
const char* sample_format_name(SampleFormat f);

struct WavHeader {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;  // the container size: it decides how samples are laid out
  SampleFormat sample_format = SampleFormat::Int;
};

// An open WAV file positioned at the start of its samples. Errors are IoError carrying the
// reader's own text (no prefix), which callers put into their own message.
class WavReader {
 public:
  static constexpr size_t kDefaultBufferSize = 8 * 1024;

  static Result<WavReader> open(const std::filesystem::path& path, size_t buffer_size = kDefaultBufferSize,
                                platform::FileSystem& files = platform::system_files());

  const WavHeader& header() const { return header_; }
  // Samples (all channels counted) that the data chunk announces.
  uint64_t announced_samples() const { return announced_; }

  // Reads up to out.size() interleaved samples as 16-bit integers and returns how many were read.
  // Only for 16-bit integer data. Fewer than asked means the end: the announced count was reached,
  // or the file holds no more whole samples (a cut-off file, or a read error).
  size_t read_i16(std::span<int16_t> out);

 private:
  WavReader() = default;
  bool fill();

  std::unique_ptr<platform::ReadableFile> file_;
  WavHeader header_;
  uint64_t announced_ = 0;
  uint64_t remaining_ = 0;  // announced samples not yet handed out
  bool eof_ = false;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Reads only the header of the file (through an 8 KiB buffer), not the audio.
Result<WavHeader> read_header(const std::filesystem::path& path);

}  // namespace quorvel::upload::wav

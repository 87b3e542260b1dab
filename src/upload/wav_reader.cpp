/*
 * Parses a RIFF/WAVE header through one buffer that `fill` refills from the file, then hands out
 * 16-bit samples from that same buffer. `open` walks the chunks with two helpers, `take` for bytes
 * it keeps and `skip` for bytes it passes over. It returns as soon as the data chunk's header is
 * read, leaving `pos_` at the first sample byte. `read_i16` then copies whole samples straight out
 * of the buffer, counting `remaining_` down from the announced total.
 */
#include "wav_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace quorvel::upload::wav {

namespace {

// Samples are memcpy'd from the file's bytes into int16_t, which gives the right values only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "samples are copied as stored");

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Tail shared by the GUIDs of the extensible format's sub-formats (after the 4-byte code).
constexpr uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr uint16_t kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE;

}  // namespace

const char* sample_format_name(SampleFormat f) { return f == SampleFormat::Float ? "Float" : "Int"; }

// Moves what is left to the front and reads more; false once nothing more can be read.
bool WavReader::fill() {
  if (eof_) return false;
  // Unread bytes move to the front so the read can fill the whole tail; e.g. with a 2048-byte
  // buffer, pos_ 2000 and len_ 2048, 48 bytes move and up to 2000 are read.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  const ssize_t n = file_->read(buf_.data() + len_, buf_.size() - len_);
  if (n <= 0) {
    // A read error ends the samples just like the end of the file does.
    eof_ = true;
    return false;
  }
  len_ += size_t(n);
  return true;
}

Result<WavReader> WavReader::open(const std::filesystem::path& path, size_t buffer_size, platform::FileSystem& files) {
  WavReader r;
  r.file_ = files.open(path);
  if (!r.file_) return fail(AppError::from_io(errno));
  r.buf_.resize(std::max<size_t>(buffer_size, 2048));  // room for the largest fmt chunk

  int read_errno = 0;
  auto take = [&](uint8_t* dst, size_t n) -> bool {
    // This loop ends only because the whole request fits: the buffer is at least 2048 bytes, and
    // no request is larger than 1024.
    while (r.len_ - r.pos_ < n) {
      // errno is cleared first so that `cut_short` can tell a plain end of file, which sets none,
      // from a read error.
      errno = 0;
      if (!r.fill()) {
        read_errno = errno;
        return false;
      }
    }
    std::memcpy(dst, r.buf_.data() + r.pos_, n);
    r.pos_ += n;
    return true;
  };
  auto skip = [&](uint64_t n) -> bool {
    while (n > 0) {
      // Buffered bytes are skipped without copying, and the buffer is refilled only when empty; a
      // chunk larger than what is left in the file yields false.
      if (r.pos_ == r.len_ && !r.fill()) return false;
      size_t k = size_t(std::min<uint64_t>(n, r.len_ - r.pos_));
      r.pos_ += k;
      n -= k;
    }
    return true;
  };
  auto cut_short = [&]() {
    return read_errno != 0 ? AppError::from_io(read_errno) : AppError::io("unexpected end of file in the header");
  };

  uint8_t riff[12];
  if (!take(riff, 12)) return fail(cut_short());
  if (std::memcmp(riff, "RIFF", 4) != 0) return fail(AppError::io("no RIFF tag found"));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return fail(AppError::io("no WAVE tag found"));

  bool have_fmt = false;
  unsigned bytes_per_sample = 0;
  for (;;) {
    uint8_t ch[8];
    // Running out of chunks after fmt reads as a missing data chunk; running out before fmt, as a
    // header that was cut short.
    if (!take(ch, 8)) return fail(have_fmt ? AppError::io("no data chunk found") : cut_short());
    const uint32_t size = le32(ch + 4);
    const uint64_t padded = uint64_t(size) + (size & 1);  // chunks are word-aligned
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16 || size > 1024) return fail(AppError::io(fmt::format("invalid fmt chunk size: {}", size)));
      uint8_t f[1024];
      if (!take(f, size)) return fail(cut_short());
      if ((size & 1) && !skip(1)) return fail(cut_short());
      uint16_t tag = le16(f);
      const uint16_t channels = le16(f + 2);
      const uint32_t rate = le32(f + 4);
      const uint16_t block_align = le16(f + 12);
      const uint16_t container_bits = le16(f + 14);
      uint16_t valid_bits = container_bits;
      // In the extensible form the real tag is read at offset 24. The rest of that GUID must match
      // the shared tail, the extension size at offset 16 must be at least 22, and a valid-bits
      // value of zero keeps the container size.
      if (tag == kTagExtensible) {
        if (size < 40 || le16(f + 16) < 22) return fail(AppError::io("invalid extensible fmt chunk"));
        if (le16(f + 18) != 0) valid_bits = le16(f + 18);
        if (std::memcmp(f + 28, kGuidTail, sizeof kGuidTail) != 0 || le16(f + 26) != 0)
          return fail(AppError::io("unsupported sub-format GUID"));
        tag = le16(f + 24);
      }
      if (tag != kTagPcm && tag != kTagFloat)
        return fail(AppError::io(fmt::format("unsupported format tag: {:#06x}", tag)));
      if (channels == 0) return fail(AppError::io("invalid channel count: 0"));
      if (container_bits == 0 || valid_bits > container_bits)
        return fail(AppError::io(fmt::format("invalid bits per sample: {}", valid_bits)));
      // This rounds up, e.g. 24 bits gives 3 bytes and 12 bits gives 2, so mono 24-bit needs block
      // align 3.
      bytes_per_sample = (container_bits + 7u) / 8u;
      if (block_align != channels * bytes_per_sample)
        return fail(AppError::io(fmt::format("invalid block align: {}", block_align)));
      r.header_ = WavHeader{channels, rate, container_bits, tag == kTagFloat ? SampleFormat::Float : SampleFormat::Int};
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return fail(AppError::io("data chunk before fmt chunk"));
      // The count covers all channels, and a partial sample at the end is dropped; e.g. 2001 bytes
      // of 16-bit data announce 1000 samples.
      r.announced_ = size / bytes_per_sample;
      r.remaining_ = r.announced_;
      return r;
    } else if (!skip(padded)) {
      return fail(have_fmt ? AppError::io("no data chunk found") : cut_short());
    }
  }
}

size_t WavReader::read_i16(std::span<int16_t> out) {
  if (header_.bits_per_sample != 16 || header_.sample_format != SampleFormat::Int) return 0;
  size_t done = 0;
  while (done < out.size() && remaining_ > 0) {
    // With fewer than 2 bytes buffered it refills; once the file has nothing left, a trailing odd
    // byte is dropped and reading ends.
    if (len_ - pos_ < 2 && !fill()) break;
    if (len_ - pos_ < 2) continue;
    // e.g. 777 asked, 1001 bytes buffered and 10 announced samples left copies 10 samples.
    size_t k =
        std::min<size_t>({out.size() - done, (len_ - pos_) / 2, size_t(std::min<uint64_t>(remaining_, SIZE_MAX))});
    std::memcpy(out.data() + done, buf_.data() + pos_, k * 2);
    pos_ += k * 2;
    done += k;
    remaining_ -= k;
  }
  return done;
}

Result<WavHeader> read_header(const std::filesystem::path& path) {
  auto r = WavReader::open(path, 8 * 1024);
  if (!r) return fail(r.error());
  return r->header();
}

}  // namespace quorvel::upload::wav

/*
 * Writes the recording's WAV file. BufWriter gathers bytes in its buffer and counts what the file
 * accepted. WavWriter writes a header with both sizes 0, then the samples, and later patches the
 * two sizes in place from that count. Header updates flush, patch and sync in that order. Because
 * the sizes come from bytes that reached the file rather than bytes handed in, a failed write
 * still leaves a header that matches the file.
 */
#include "wav.h"

#include <bit>
#include <cerrno>
#include <cstring>

namespace quorvel::audio::recorder {
namespace {
// Fields are stored little-endian, as RIFF needs, whatever the host's byte order.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

Result<BufWriter> BufWriter::create(const std::filesystem::path& path, platform::FileSystem& files) {
  auto file = files.create(path, platform::Create::Truncate, 0644);
  if (!file) return fail(AppError::from_io(errno));
  BufWriter w(std::move(file));
  // A bare file name has an empty parent, so "." makes sync() sync the current folder.
  w.folder_ = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  w.files_ = &files;
  return w;
}

BufWriter::BufWriter(BufWriter&& o) noexcept
    : file_(std::move(o.file_)), folder_(std::move(o.folder_)), files_(o.files_), len_(o.len_), on_disk_(o.on_disk_) {
  // Only the first len_ bytes are live; zeroing the source's count leaves it nothing buffered to
  // flush.
  std::memcpy(buf_, o.buf_, len_);
  o.len_ = 0;
}

BufWriter::~BufWriter() {
  if (file_) flush();
}

bool BufWriter::write_out(const uint8_t* p, size_t n) {
  const size_t w = file_->write(p, n);
  // A short write is counted too, so flush and described_bytes know exactly what the file holds.
  on_disk_ += uint64_t(w);
  return w == n;
}

bool BufWriter::write(const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  // Example: with 8,000 bytes buffered, a 300-byte write flushes first. After a successful flush,
  // a write of 8,192 bytes or more goes straight to the file.
  if (len_ + n > kCapacity) {
    if (!flush()) return false;
    if (n >= kCapacity) return write_out(p, n);
  }
  std::memcpy(buf_ + len_, p, n);
  len_ += n;
  return true;
}

bool BufWriter::flush() {
  if (len_ == 0) return true;
  const uint64_t before = on_disk_;
  bool ok = write_out(buf_, len_);
  // Keep what did not reach the file, so a later flush can retry it.
  size_t done = size_t(on_disk_ - before);
  // Example: 8,192 buffered and 5,000 accepted moves the other 3,192 to the front.
  std::memmove(buf_, buf_ + done, len_ - done);
  len_ -= done;
  return ok;
}

bool BufWriter::sync() {
  if (!file_->sync_data()) return false;
  // An empty folder_ means the folder was already synced or the writer was not made by create(),
  // where files_ is null.
  if (folder_.empty()) return true;
  if (!files_->sync_folder(folder_)) return false;
  folder_.clear();
  return true;
}

void wav_header(uint8_t h[44], uint16_t channels, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, channels);
  put32(h + 24, 16000);
  // Byte rate is 16,000 × channels × 2, e.g. 64,000 for stereo.
  put32(h + 28, 16000u * channels * 2u);
  put16(h + 32, uint16_t(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

WavWriter::WavWriter(BufWriter out, uint16_t channels, uint64_t max_data)
    : out_(std::move(out)), channels_(channels), max_data_(max_data / (2u * channels) * (2u * channels)) {}

tl::expected<WavWriter, std::string> WavWriter::create(BufWriter out, uint16_t channels, uint64_t max_data_bytes) {
  if (channels == 0) return tl::unexpected(std::string("channel count must be at least 1"));
  if (max_data_bytes > kMaxDataBytes) max_data_bytes = kMaxDataBytes;
  WavWriter w(std::move(out), channels, max_data_bytes);
  uint8_t h[44];
  wav_header(h, channels, 0);
  if (!w.out_.write(h, sizeof h)) return tl::unexpected(AppError::io_text(errno));
  return w;
}

WavWriter::~WavWriter() {
  if (!finished_ && out_.file()) update_header();
}

bool WavWriter::write_sample(int16_t s) {
  uint8_t b[2];
  put16(b, uint16_t(s));
  if (!out_.write(b, 2)) return false;
  data_bytes_ += 2;
  return true;
}

bool WavWriter::write_samples(const int16_t* s, size_t n) {
  // On a little-endian host the samples are already in file order, so one write suffices.
  if constexpr (std::endian::native == std::endian::little) {
    if (!out_.write(s, 2 * n)) return false;
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b[2];
      put16(b, uint16_t(s[i]));
      if (!out_.write(b, 2)) return false;
    }
  }
  data_bytes_ += 2 * uint64_t(n);
  return true;
}

uint64_t WavWriter::described_bytes() const {
  // Only whole frames that are really in the file are announced, also those of a write that
  // failed part of the way.
  const uint64_t on_disk = out_.on_disk() > 44 ? out_.on_disk() - 44 : 0;
  return std::min(on_disk / block_align() * block_align(), max_data_);
}

bool WavWriter::write_sizes() {
  const uint64_t d = described_bytes();
  uint8_t b[4];
  put32(b, uint32_t(36 + d));
  if (!out_.file()->write_at(4, b, 4)) return false;
  put32(b, uint32_t(d));
  return out_.file()->write_at(40, b, 4);
}

bool WavWriter::write_header() {
  // Both steps run even after the first failed, so what did reach the file is described; the
  // error is the first one's.
  bool ok = out_.flush();
  // Kept because write_sizes may overwrite errno.
  const int e = errno;
  const bool sized = out_.on_disk() >= 44 ? write_sizes() : true;
  if (!ok) errno = e;
  return ok && sized;
}

bool WavWriter::update_header() {
  // The sync runs even after a failed step, so what did reach the file is kept.
  const bool ok = write_header();
  const int e = errno;
  const bool synced = out_.sync();
  if (!ok) errno = e;
  return ok && synced;
}

bool WavWriter::finalize() {
  finished_ = true;
  return update_header();
}

void WavWriter::finish_as_is() {
  (void)finalize();
  out_.discard();
}

}  // namespace quorvel::audio::recorder

// The recording's WAV file: the canonical 44-byte PCM header at 16 kHz / 16 bits, written through
// an 8 KiB buffer. The header's two sizes only ever count bytes that already reached the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include <memory>

#include "../error.h"
#include "../platform/file.h"

namespace quorvel::audio::recorder {

// An open file behind an 8,192-byte write buffer. Owns the file.
class BufWriter {
 public:
  static constexpr size_t kCapacity = 8192;
  // Creates the file (0644), or empties an existing one. Error: IoError with the system's text.
  static Result<BufWriter> create(const std::filesystem::path& path,
                                  platform::FileSystem& files = platform::system_files());
  explicit BufWriter(std::unique_ptr<platform::WritableFile> file) : file_(std::move(file)) {}
  BufWriter(BufWriter&& o) noexcept;
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;
  ~BufWriter();

  // false with errno set on failure.
  bool write(const void* data, size_t n);
  bool flush();
  // What reached the file is on the disk, and so is the file's name in its folder (synced once,
  // after the first time). Needs a writer made by create().
  bool sync();
  // Drops what is still buffered: it never reaches the file.
  void discard() { len_ = 0; }
  // Null once moved from.
  platform::WritableFile* file() const { return file_.get(); }
  // Bytes the kernel accepted so far (what the file holds, from offset 0).
  uint64_t on_disk() const { return on_disk_; }

 private:
  bool write_out(const uint8_t* p, size_t n);
  std::unique_ptr<platform::WritableFile> file_;
  std::filesystem::path folder_;  // to sync once the file has something worth keeping
  // Where the file was made, which syncs that folder too.
  platform::FileSystem* files_ = nullptr;
  uint8_t buf_[kCapacity];
  size_t len_ = 0;
  uint64_t on_disk_ = 0;
};

class WavWriter {
 public:
  // The most sample data the 32-bit RIFF size can state (4,294,967,295 - 36).
  static constexpr uint64_t kMaxDataBytes = 4294967295ull - 36;

  // Writes the header with both sizes 0. Error: the writer's text.
  static tl::expected<WavWriter, std::string> create(BufWriter out, uint16_t channels,
                                                     uint64_t max_data_bytes = kMaxDataBytes);
  WavWriter(WavWriter&&) noexcept = default;
  // Releasing an unfinished writer brings the header up to date and flushes, ignoring errors.
  ~WavWriter();

  // errno on failure.
  bool write_sample(int16_t s);
  // Whole interleaved frames in one call; errno on failure.
  bool write_samples(const int16_t* s, size_t n);
  // Room for one more whole frame below the size limit.
  bool room_for_frame() const { return data_bytes_ + block_align() <= max_data_; }
  // Whole frames that still fit below the size limit.
  uint64_t frames_left() const { return (max_data_ - std::min(data_bytes_, max_data_)) / block_align(); }
  // Flushes the buffer, rewrites the sizes in place (the file position stays), and syncs the file:
  // what the header counts survives a power cut.
  bool update_header();
  // The first two steps of update_header(), without the sync.
  bool write_header();
  // The last step: what reached the file so far is on the disk. May run on another thread while
  // this one writes on, but never beside update_header() or finalize().
  bool sync() { return out_.sync(); }
  bool finalize();
  // After a failed write: the header describes what reached the file, and what did not is
  // dropped, so nothing written later can make the file longer than its header says.
  void finish_as_is();

  // False once the file was deleted while open: what is written from then on is lost.
  bool linked() const { return !out_.file() || out_.file()->linked(); }

  uint64_t data_bytes() const { return data_bytes_; }
  // The data size the header states when brought up to date now: the whole frames in the file.
  uint64_t described_bytes() const;
  uint16_t channels() const { return channels_; }
  uint32_t block_align() const { return 2u * channels_; }

 private:
  WavWriter(BufWriter out, uint16_t channels, uint64_t max_data);
  bool write_sizes();
  BufWriter out_;
  uint16_t channels_;
  uint64_t max_data_;
  uint64_t data_bytes_ = 0;
  bool finished_ = false;
};

// The 44-byte header for a data size.
void wav_header(uint8_t out[44], uint16_t channels, uint32_t data_bytes);

}  // namespace quorvel::audio::recorder

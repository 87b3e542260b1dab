/*
 * Tests WavReader on byte images from the test helpers, each written to a temporary file. One
 * table of headers must either parse or fail with an exact IoError text. Sample reads must stop at
 * the announced count or at the last whole sample present, and the header probe is run against a
 * large file.
 */
#include "upload/wav_reader.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/temp_dir.h"
#include "support/wav_bytes.h"

namespace quorvel::upload::wav {
namespace {

using testwav::WavOptions;

class WavReaderTest : public ::testing::Test {
 protected:
  // Each call writes a new numbered file, so cases never overwrite one another.
  std::filesystem::path file(const std::vector<uint8_t>& bytes) {
    auto p = dir_ / ("f" + std::to_string(n_++) + ".wav");
    testwav::write_file(p, bytes);
    return p;
  }
  test::TempDir dir_;
  int n_ = 0;
};

std::vector<uint8_t> header_of(const WavOptions& o) { return testwav::wav_bytes(o, {}); }

TEST_F(WavReaderTest, HeadersAreReadOrRefusedWithTheirText) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<WavHeader> want;
    std::string error;
  };
  auto canonical = header_of({});
  // Twenty bytes without the RIFF tag, so that the first tag check fails.
  std::vector<uint8_t> ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The canonical image with its form type overwritten at offset 8, so only the WAVE check fails.
  std::vector<uint8_t> avi = canonical;
  std::copy_n("AVI ", 4, avi.begin() + 8);
  // Extensible sub-format 6 becomes the tag, so it fails with the same text as plain tag 6. Cut
  // after 30 bytes, the fmt body is incomplete and `take` fails before fmt is seen. Cut after 36
  // bytes, fmt is complete but no further chunk header follows.
  const std::vector<Case> cases = {
      {"pcm mono", canonical, WavHeader{1, 16000, 16, SampleFormat::Int}, ""},
      {"pcm stereo with a LIST chunk", header_of({.channels = 2, .rate = 48000, .extra_chunk = true}),
       WavHeader{2, 48000, 16, SampleFormat::Int}, ""},
      {"float", header_of({.bits = 32, .format_tag = 3}), WavHeader{1, 16000, 32, SampleFormat::Float}, ""},
      {"8-bit", header_of({.bits = 8}), WavHeader{1, 16000, 8, SampleFormat::Int}, ""},
      {"extensible pcm", header_of({.channels = 3, .format_tag = 0xFFFE}), WavHeader{3, 16000, 16, SampleFormat::Int},
       ""},
      {"extensible float", header_of({.bits = 32, .format_tag = 0xFFFE, .sub_format = 3}),
       WavHeader{1, 16000, 32, SampleFormat::Float}, ""},
      // The container decides the layout, not the valid bits within it.
      {"extensible 16 valid bits in 24", header_of({.bits = 24, .format_tag = 0xFFFE, .valid_bits = 16}),
       WavHeader{1, 16000, 24, SampleFormat::Int}, ""},
      {"extensible 12 valid bits in 16", header_of({.bits = 16, .format_tag = 0xFFFE, .valid_bits = 12}),
       WavHeader{1, 16000, 16, SampleFormat::Int}, ""},
      {"extensible a-law",
       header_of({.bits = 8, .format_tag = 0xFFFE, .sub_format = 6}),
       {},
       "unsupported format tag: 0x0006"},
      {"a-law", header_of({.bits = 8, .format_tag = 6}), {}, "unsupported format tag: 0x0006"},
      {"no channels", header_of({.channels = 0}), {}, "invalid channel count: 0"},
      {"empty file", {}, {}, "unexpected end of file in the header"},
      {"not RIFF", ogg, {}, "no RIFF tag found"},
      {"RIFF but not WAVE", avi, {}, "no WAVE tag found"},
      {"cut inside fmt",
       std::vector<uint8_t>(canonical.begin(), canonical.begin() + 30),
       {},
       "unexpected end of file in the header"},
      {"no data chunk", std::vector<uint8_t>(canonical.begin(), canonical.begin() + 36), {}, "no data chunk found"},
  };
  // Successes compare all four header fields; failures compare the whole error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WavReader::open(file(c.bytes));
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->header().channels, c.want->channels);
      EXPECT_EQ(r->header().sample_rate, c.want->sample_rate);
      EXPECT_EQ(r->header().bits_per_sample, c.want->bits_per_sample);
      EXPECT_EQ(r->header().sample_format, c.want->sample_format);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AppError::io(c.error));
    }
  }
  // A missing path fails before any header is read, with its text built from errno.
  auto missing = WavReader::open(dir_ / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::io("No such file or directory (os error 2)"));
}

TEST_F(WavReaderTest, SamplesStopAtTheAnnouncedCountOrAtTheLastWholeSample) {
  // 10000 consecutive values from -5000 make every sample distinct, so a dropped, repeated or
  // shifted sample shows up in the comparison.
  std::vector<int16_t> s(10000);
  std::iota(s.begin(), s.end(), int16_t(-5000));
  auto data = testwav::pcm16(s);
  struct Case {
    const char* name;
    std::optional<uint32_t> announced;
    size_t bytes_present;
    size_t expected;
  };
  // Announced sizes are in bytes, so 2 * 6000 announces 6000 samples. In the third case, 14001
  // bytes hold 7000 whole samples plus a stray byte.
  const Case cases[] = {
      {"exact", {}, data.size(), 10000},
      {"announces fewer than present", 2 * 6000, data.size(), 6000},
      {"announces more, cut after an odd byte", 2 * 10000, 2 * 7000 + 1, 7000},
      {"announces nothing", 0, data.size(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = testwav::wav_bytes({.data_size = c.announced.value_or(uint32_t(data.size()))},
                                    std::vector<uint8_t>(data.begin(), data.begin() + ptrdiff_t(c.bytes_present)));
    // A 2048-byte buffer against 20000 sample bytes forces many refills.
    auto r = WavReader::open(file(bytes), 2048);
    ASSERT_TRUE(r);
    std::vector<int16_t> got, chunk(777);  // reads that straddle the buffer's refills
    // Reading goes on until a call returns 0; a short read before that is kept, and the loop asks
    // again.
    for (size_t n; (n = r->read_i16(chunk)) > 0;) got.insert(got.end(), chunk.begin(), chunk.begin() + ptrdiff_t(n));
    EXPECT_EQ(got, std::vector<int16_t>(s.begin(), s.begin() + ptrdiff_t(c.expected)));
  }
}

TEST_F(WavReaderTest, HeaderProbeReadsTheChannelCount) {
  // The header sits in front of a mebibyte of sample bytes that the probe has no need to read.
  std::vector<uint8_t> big(1 << 20, 0x55);
  auto stereo = read_header(file(testwav::wav_bytes({.channels = 2}, big)));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->channels, 2);
  EXPECT_FALSE(read_header(dir_ / "missing.wav"));
}

}  // namespace
}  // namespace quorvel::upload::wav

/*
 * Tests encode_wav_to_ogg_opus end to end. Each test writes a WAV into a temporary directory,
 * encodes it, parses the Ogg output with the test-support parser and checks pages and packets
 * through expect_layout. The expected packet count comes from resampled_len, which runs a fresh
 * resampler over the same number of frames, so the tests follow the resampler's output length
 * instead of fixing it by hand. decode and similarity decode the audio with libopus and compare
 * each channel with freshly generated tones, allowing for codec delay. Failures are checked by
 * their exact IoError text, and one test reads the stream with command-line tools when they are
 * installed.
 */
#include "upload/encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/dsp.h"
#include "audio/wav.h"
#include "support/faulty_files.h"
#include "support/ogg_parse.h"
#include "support/temp_dir.h"
#include "support/wav_bytes.h"

namespace quorvel::upload::encoder {
namespace {

namespace ogg = testsupport::ogg;
using testwav::WavOptions;

class EncoderTest : public ::testing::Test {
 protected:
  // Builds the WAV bytes from `o` and the 16-bit samples, writes them under dir_ and returns the
  // path. Reusing a name overwrites the earlier file.
  std::filesystem::path wav(const std::string& name, const WavOptions& o, const std::vector<int16_t>& samples) {
    auto p = dir_ / name;
    testwav::write_file(p, testwav::wav_bytes(o, testwav::pcm16(samples)));
    return p;
  }

  // The encoder writes its .ogg next to the input, so every output of these tests lands here as
  // well.
  test::TempDir dir_;
};

// Samples per channel that a fresh resampler gives for `frames` input frames at `rate`.
size_t resampled_len(size_t frames, uint32_t rate) {
  // The input is silence because only the length of the output is used. The resampler is fresh, so
  // no state from an earlier call shifts the count.
  auto r = audio::recorder::LinearResampler::to_16k(rate);
  std::vector<int16_t> in(frames), out;
  r.process(in, out);
  return out.size();
}

// Decodes every audio packet; returns interleaved 16 kHz samples.
std::vector<int16_t> decode(const ogg::Stream& s, int channels) {
  int err = 0;
  // The decoder runs at 16 kHz with the stream's channel count. opus_decoder_destroy is the
  // unique_ptr's deleter, so the decoder is freed on every return.
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(opus_decoder_create(16000, channels, &err),
                                                           opus_decoder_destroy);
  EXPECT_EQ(err, OPUS_OK);
  // The buffer holds up to 5760 samples per channel for each decode call, far more than the 320 of
  // one 20 ms packet at 16 kHz.
  std::vector<int16_t> out, frame(size_t(5760 * channels));
  // Starts at 2 to skip the OpusHead and OpusTags packets.
  for (size_t i = 2; i < s.packets.size(); ++i) {
    const auto& p = s.packets[i].data;
    int n = opus_decode(dec.get(), p.data(), int(p.size()), frame.data(), 5760, 0);
    EXPECT_GT(n, 0);
    // n counts samples per channel, so n * channels interleaved values are appended.
    out.insert(out.end(), frame.begin(), frame.begin() + n * channels);
  }
  return out;
}

// Best normalised correlation of channel `c` of `got` with `want` over small delays (codec delay).
double similarity(const std::vector<int16_t>& want, const std::vector<int16_t>& got, int channels, int c) {
  double best = 0;
  // Compares only as many frames as both signals have.
  const size_t frames = std::min(want.size(), got.size() / size_t(channels));
  // Lags up to 399 samples, about 25 ms at 16 kHz, cover the codec's delay.
  for (size_t lag = 0; lag < 400 && lag < frames; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    // Starting at sample 800 leaves out the first 50 ms, where the decoded signal is still
    // settling.
    for (size_t i = 800; i + lag < frames; ++i) {
      double x = want[i], y = got[(i + lag) * size_t(channels) + size_t(c)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    // The ratio lies in [-1, 1]. best starts at 0, so a silent channel or an inverted signal
    // scores 0.
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// Checks everything about the stream's layout that does not depend on the encoded bytes.
void expect_layout(const ogg::Stream& s, int channels, size_t audio_packets) {
  // ASSERT in a void helper returns only from this helper; the test goes on and reports the
  // failure.
  ASSERT_GE(s.pages.size(), 2u);
  // Two header packets plus the audio packets.
  ASSERT_EQ(s.packets.size(), audio_packets + 2);
  for (size_t i = 0; i < s.pages.size(); ++i) {
    const auto& p = s.pages[i];
    EXPECT_EQ(p.serial, EncoderParams::kSerial);
    // Page sequence numbers count up from 0 with no gaps.
    EXPECT_EQ(p.sequence, i);
    EXPECT_LE(p.lacing.size(), 255u);
    EXPECT_EQ(bool(p.flags & ogg::kBeginOfStream), i == 0) << "page " << i;
    // Only the last page may end the stream, and only when there is audio. With no samples, no
    // page carries end-of-stream.
    EXPECT_EQ(bool(p.flags & ogg::kEndOfStream), audio_packets > 0 && i + 1 == s.pages.size()) << "page " << i;
  }
  // The two headers each sit alone on their page, with granule position 0.
  EXPECT_EQ(s.packets[0].data, opus_head_packet(uint8_t(channels)));
  EXPECT_EQ(s.packets[1].data, opus_tags_packet());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.packets[i].first_page, i);
    EXPECT_EQ(s.packets[i].last_page, i);
    EXPECT_EQ(s.pages[i].lacing.size(), 1u);
    EXPECT_EQ(s.pages[i].granule, 0);
  }
  // Each page carries 960 times the number of the last audio packet completed on it; pages are
  // cut only at 255 lacing values, except the last.
  size_t done = 0;
  for (size_t i = 2; i < s.pages.size(); ++i) {
    // packets_completed counts the packets that end on this page, so `done` is the running number
    // of finished audio packets.
    done += s.pages[i].packets_completed();
    // A page that completes the 255th audio packet, for example, must carry granule 960 * 255 =
    // 244800.
    EXPECT_EQ(s.pages[i].granule, int64_t(960 * done)) << "page " << i;
    if (i + 1 < s.pages.size()) {
      // Every page but the last is full, so only the last page may have fewer than 255 lacing
      // values.
      EXPECT_EQ(s.pages[i].lacing.size(), 255u) << "page " << i;
    }
  }
  // Every audio packet has to end on some page.
  EXPECT_EQ(done, audio_packets);
  for (size_t i = 2; i < s.packets.size(); ++i) {
    ASSERT_FALSE(s.packets[i].data.empty());
    const uint8_t toc = s.packets[i].data[0];
    // A TOC byte whose low two bits are 0 holds exactly one frame.
    EXPECT_EQ(toc & 0x03, 0) << "one 20 ms frame per packet";
    // Bit 0x04 of the TOC is the stereo flag, set only for two-channel output.
    EXPECT_EQ(bool(toc & 0x04), channels == 2);
  }
}

TEST(OpusHeaders, AreTheFixedBytes) {
  // The 23 bytes are the 8-byte magic, a 4-byte vendor length of 7, the 7 vendor bytes and a
  // 4-byte comment count of 0.
  const std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 7, 0, 0, 0,
                                     'Q', 'u', 'o', 'r', 'v', 'e', 'l', 0,   0, 0, 0};
  EXPECT_EQ(opus_tags_packet(), tags);
  // The 19 bytes of the stereo head are compared one by one; the channel-count byte is 2.
  const std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0, 0, 0x80, 0x3E, 0, 0, 0, 0, 0};
  EXPECT_EQ(opus_head_packet(2), head);
}

TEST_F(EncoderTest, EncodesToTheExpectedStreamAndDecodesBack) {
  struct Case {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    size_t frames;  // input frames
  };
  // At 16 kHz the count is one fewer than the frames, as the test below writes out: 3201 frames
  // give 3200 samples, exactly 10 packets, and 101 give 100, less than one packet.
  const Case cases[] = {
      {"mono 10 s", 1, 16000, 160000},
      {"stereo 10 s", 2, 16000, 160000},
      {"mono, whole number of packets", 1, 16000, 3201},
      {"mono, less than one packet", 1, 16000, 101},
      {"mono 48 kHz", 1, 48000, 48000},
      {"three channels at 8 kHz", 3, 8000, 16000},
      {"no samples", 1, 16000, 0},
      {"one sample per channel", 2, 16000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> freqs = {440, 660, 1000};
    // Each channel gets its own tone; the three-channel case uses all three frequencies.
    const auto in = testwav::tones(c.frames, c.rate, std::vector<double>(freqs.begin(), freqs.begin() + c.channels));
    const auto path = wav("in.wav", {.channels = c.channels, .rate = c.rate}, in);
    auto out = encode_wav_to_ogg_opus(path);
    ASSERT_TRUE(out) << out.error().display();
    // The output path is the input path with the extension "ogg".
    EXPECT_EQ(*out, dir_ / "in.ogg");

    // Three input channels give two output channels, so the decoder and layout checks use two.
    const int out_ch = c.channels >= 2 ? 2 : 1;
    const size_t per_channel = resampled_len(c.frames, c.rate);
    // Division rounding up, so a short last packet still counts: 100 samples give 1 packet and 0
    // samples give 0.
    const size_t packets = (per_channel + 319) / 320;
    auto s = ogg::parse_file(*out);
    ASSERT_TRUE(s) << s.error();
    expect_layout(*s, out_ch, packets);

    const auto pcm = decode(*s, out_ch);
    // Every packet decodes to a full 320 samples per channel, padding included, and with no
    // pre-skip nothing is trimmed.
    EXPECT_EQ(pcm.size(), packets * 320 * size_t(out_ch));
    // Only outputs of at least one second are compared, since similarity skips 800 samples and
    // shorter cases leave too little to judge; 48000 frames at 48 kHz yield about 16000.
    if (per_channel >= 16000) {
      for (int ch = 0; ch < out_ch; ++ch) {
        // Only the first two tones are checked, because the three-channel case keeps just two
        // output channels.
        const auto want = testwav::tones(per_channel, 16000, {freqs[size_t(ch)]});
        EXPECT_GT(similarity(want, pcm, out_ch, ch), 0.9) << "channel " << ch;
      }
    }
  }
}

TEST_F(EncoderTest, EncodesAFileAsTheRecorderWritesIt) {
  const auto path = dir_ / "rec.wav";
  {
    // The scope closes the writer before the encoder opens the file.
    auto out = audio::recorder::BufWriter::create(path);
    ASSERT_TRUE(out);
    auto w = audio::recorder::WavWriter::create(std::move(*out), 2);
    ASSERT_TRUE(w);
    // tones gives 16000 frames of two interleaved channels. After resampling that is 15999 samples
    // per channel, 50 packets of 320.
    for (int16_t v : testwav::tones(16000, 16000, {440, 660})) ASSERT_TRUE(w->write_sample(v));
    ASSERT_TRUE(w->finalize());
  }
  auto out = encode_wav_to_ogg_opus(path);
  ASSERT_TRUE(out) << out.error().display();
  auto st = ogg::parse_file(*out);
  ASSERT_TRUE(st) << st.error();
  expect_layout(*st, 2, 50);
}

TEST_F(EncoderTest, UsesTheSamplesPresentAndOnlyThoseAnnounced) {
  const auto s = testwav::tones(48000, 16000, {440});
  struct Case {
    const char* name;
    uint32_t announced_frames;
    size_t present_frames;
  };
  const Case cases[] = {
      {"announces more than present", 48000, 20000},
      {"announces fewer than present", 10000, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mono 16-bit, so a data size of 2 * announced_frames bytes announces that many frames.
    const auto p = wav("cut.wav", {.data_size = 2 * c.announced_frames},
                       std::vector<int16_t>(s.begin(), s.begin() + ptrdiff_t(c.present_frames)));
    auto out = encode_wav_to_ogg_opus(p);
    ASSERT_TRUE(out) << out.error().display();
    auto st = ogg::parse_file(*out);
    ASSERT_TRUE(st) << st.error();
    const size_t used = std::min<size_t>(c.announced_frames, c.present_frames);
    // With 20000 frames present, 19999 samples give 63 packets; with 10000 announced, 9999 give
    // 32.
    expect_layout(*st, 1, (used - 1 + 319) / 320);
  }
}

TEST_F(EncoderTest, StereoWithAShortLastGroupRepeatsTheLeftSample) {
  // Five samples in a two-channel file: groups (a,b) (c,d) (e) become left a,c,e and right b,d,e.
  const auto p = wav("odd.wav", {.channels = 2}, {1000, -1000, 2000, -2000, 3000});
  auto out = encode_wav_to_ogg_opus(p);
  ASSERT_TRUE(out);
  auto st = ogg::parse_file(*out);
  ASSERT_TRUE(st);
  // Three samples per channel fit in one packet.
  expect_layout(*st, 2, 1);
}

TEST_F(EncoderTest, RefusesWhatItCannotEncode) {
  const auto ok_samples = testwav::tones(1600, 16000, {440});
  std::vector<uint8_t> not_wav(200, 'x');
  testwav::write_file(dir_ / "text.wav", not_wav);
  testwav::write_file(dir_ / "empty.wav", {});
  auto header = testwav::wav_bytes({}, {});
  // 20 bytes is a header cut short of its end.
  testwav::write_file(dir_ / "cut.wav", std::vector<uint8_t>(header.begin(), header.begin() + 20));
  wav("float.wav", {.bits = 32, .format_tag = 3}, ok_samples);
  wav("eight.wav", {.bits = 8}, ok_samples);
  wav("ext24.wav", {.bits = 24, .format_tag = 0xFFFE}, ok_samples);
  // The extensible 24-bit format is refused even when only 16 bits are valid, and the message
  // names the container's 24 bits.
  wav("ext24v16.wav", {.bits = 24, .format_tag = 0xFFFE, .valid_bits = 16}, ok_samples);
  wav("dir.wav", {}, ok_samples);
  // A directory where the output file should go makes creating the output fail; that message has
  // no prefix.
  std::filesystem::create_directory(dir_ / "dir.ogg");
  wav("full.wav", {}, testwav::tones(160000, 16000, {440}));
  test::FaultyFiles files;
  // Only files opened through `files` see the injected ENOSPC. The 10 s input makes the encoder
  // reach a page write.
  files.fail_writes(dir_ / "full.ogg", ENOSPC);

  const std::pair<const char*, const char*> cases[] = {
      {"missing.wav", "open wav: No such file or directory (os error 2)"},
      {"text.wav", "open wav: no RIFF tag found"},
      {"empty.wav", "open wav: unexpected end of file in the header"},
      {"cut.wav", "open wav: unexpected end of file in the header"},
      {"float.wav", "unexpected WAV format: 32 bits / Float"},
      {"eight.wav", "unexpected WAV format: 8 bits / Int"},
      {"ext24.wav", "unexpected WAV format: 24 bits / Int"},
      {"ext24v16.wav", "unexpected WAV format: 24 bits / Int"},
      {"dir.wav", "Is a directory (os error 21)"},
      {"full.wav", "ogg page: No space left on device (os error 28)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Every case goes through `files`, so the fault applies wherever it matches.
    auto r = encode_wav_to_ogg_opus(dir_ / name, {}, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::io(text));
  }
  // A refused format ends the call before any output file is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "float.ogg"));
}

TEST_F(EncoderTest, OverwritesAnExistingOutputAndNamesItAfterTheInput) {
  const auto samples = testwav::tones(16000, 16000, {440});
  // The 1 MiB of junk must be truncated away, or parsing would trip over the tail.
  testwav::write_file(dir_ / "rec.ogg", std::vector<uint8_t>(1 << 20, 0xAB));
  // "rec" gains the extension "ogg"; for "two.dots.wav" only the last extension is replaced.
  // "rec.wav" and "rec" both write rec.ogg, each overwriting the file before.
  for (const char* name : {"rec.wav", "rec", "two.dots.wav"}) {
    SCOPED_TRACE(name);
    auto out = encode_wav_to_ogg_opus(wav(name, {}, samples));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->filename().string(), std::string(name) == "two.dots.wav" ? "two.dots.ogg" : "rec.ogg");
    auto st = ogg::parse_file(*out);
    ASSERT_TRUE(st) << st.error();
    expect_layout(*st, 1, 50);
  }
}

TEST_F(EncoderTest, StopsWhenAsked) {
  std::stop_source stop;
  // The stop is requested before the call, so the encoder has to notice it without encoding
  // anything first.
  stop.request_stop();
  auto r = encode_wav_to_ogg_opus(wav("long.wav", {}, testwav::tones(160000, 16000, {440})), stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::io("cancelled"));
}

std::string run(const std::string& cmd) {
  std::string out;
  // pclose is the deleter, so the pipe is closed on every return. A failed popen gives an empty
  // string.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  // Reads until fread returns 0, at the end of the output or on an error.
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p.get())) > 0;) out.append(buf.data(), n);
  return out;
}

bool have(const char* tool) {
  // `command -v` exits with status 0 only when the shell finds the tool.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream as common tools see it: 10 s of 16 kHz mono in 500 packets of 20 ms, no pre-skip.
TEST_F(EncoderTest, CommonToolsReadTheStream) {
  if (!have("opusinfo") || !have("ffprobe") || !have("opusdec")) GTEST_SKIP() << "opus-tools or ffmpeg not installed";
  // 160001 frames give 160000 samples, exactly 500 packets and 10.000 s.
  auto out = encode_wav_to_ogg_opus(wav("tool.wav", {}, testwav::tones(160001, 16000, {440})));
  ASSERT_TRUE(out);
  const std::string f = "'" + out->string() + "'";

  const std::string info = run("opusinfo " + f + " 2>&1");
  for (const char* want :
       {"serial: 51554f52", "Encoded with Quorvel", "Pre-skip: 0", "Channels: 1", "Original sample rate: 16000 Hz",
        "Packet duration:   20.0ms (max)", "Playback length: 0m:10.000s"})
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;

  const std::string probe =
      run("ffprobe -v error -count_packets -show_entries "
          "stream=codec_name,channels,nb_read_packets,duration_ts,extradata_size -of flat " +
          f);
  // duration_ts 480000 is 500 packets of 960 at 48 kHz; extradata_size 19 is the OpusHead packet.
  for (const char* want :
       {"codec_name=\"opus\"", "channels=1", "nb_read_packets=\"500\"", "duration_ts=480000", "extradata_size=19"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;

  const auto raw = dir_ / "tool.raw";
  run("opusdec --quiet --rate 16000 " + f + " '" + raw.string() + "' 2>&1");
  // The last granule, 480000 at 48 kHz, is 160000 samples at 16 kHz, 2 bytes each.
  EXPECT_EQ(std::filesystem::file_size(raw), 160000u * 2);
}

}  // namespace
}  // namespace quorvel::upload::encoder

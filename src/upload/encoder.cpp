/*
 * Converts a 16-bit integer WAV file into an Ogg Opus file beside it. Input is read in bounded
 * chunks, reduced to at most two channels, resampled per channel and gathered as interleaved
 * samples that are encoded one fixed frame at a time. Packets pass through OggPageWriter, which
 * owns the Ogg stream state and writes pages to the buffered file; the head and tags packets each
 * get their own page, and each audio packet is held back one step so the final one can carry the
 * end-of-stream mark. A stop request ends the encoding with a "cancelled" error.
 */
#include "encoder.h"

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>

#include "../audio/dsp.h"
#include "../audio/wav.h"
#include "../localfiles.h"
#include "../logging.h"
#include "wav_reader.h"

namespace quorvel::upload::encoder {

namespace {

constexpr const char* kTarget = "quorvel_desktop_lib::upload::encoder";
using P = EncoderParams;

// Groups of input samples (one per channel) read per step; the stream never holds more.
constexpr size_t kReadGroups = 4096;
// How many frames pass between two looks at the stop token (one second of audio).
constexpr int kStopCheckFrames = 50;

// Always yields an io error, whatever kind `e` was, with `what` before its text.
AppError prefixed(const char* what, const AppError& e) { return AppError::io(fmt::format("{}: {}", what, e.text())); }

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// One logical Ogg stream over a byte sink. Normal packets gather into pages that are cut only at
// 255 lacing values; a packet that ends its page or the stream closes the current page.
class OggPageWriter {
 public:
  // Normal lets libogg gather the packet with others; Page and Stream flush what is pending right
  // after it, Stream also setting the end-of-stream flag.
  enum class End { Normal, Page, Stream };

  OggPageWriter(audio::recorder::BufWriter& out, uint32_t serial) : out_(out) { ogg_stream_init(&os_, int(serial)); }
  ~OggPageWriter() { ogg_stream_clear(&os_); }
  OggPageWriter(const OggPageWriter&) = delete;
  OggPageWriter& operator=(const OggPageWriter&) = delete;

  VoidResult write_packet(std::span<const uint8_t> data, int64_t granule, End end) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(data.data());
    p.bytes = long(data.size());
    p.b_o_s = packetno_ == 0;
    p.e_o_s = end == End::Stream;
    p.granulepos = granule;
    p.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &p) != 0) return fail(AppError::io("ogg stream state error"));
    ogg_page page;
    for (;;) {
      // A fill of INT_MAX means a pageout cuts a page only at libogg's segment limit; the loop
      // writes out every page libogg hands back and ends when none is ready.
      int got = end == End::Normal ? ogg_stream_pageout_fill(&os_, &page, INT_MAX)
                                   : ogg_stream_flush_fill(&os_, &page, INT_MAX);
      if (got == 0) return {};
      if (!out_.write(page.header, size_t(page.header_len)) || !out_.write(page.body, size_t(page.body_len)))
        return fail(AppError::from_io(errno));
    }
  }

 private:
  audio::recorder::BufWriter& out_;
  ogg_stream_state os_;
  int64_t packetno_ = 0;
};

// Zero on any error; only the log line uses it.
uint64_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : uint64_t(n);
}

}  // namespace

// OpusHead layout: magic, version 1, channel count, 16-bit pre-skip, 32-bit input rate, 16-bit
// gain, all little-endian, then mapping family 0, 19 bytes in all.
std::vector<uint8_t> opus_head_packet(uint8_t channels) {
  std::vector<uint8_t> h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
  const uint16_t pre_skip = 0;
  const uint32_t rate = P::kSampleRate;
  const int16_t gain = 0;
  h.push_back(uint8_t(pre_skip & 0xFF));
  h.push_back(uint8_t(pre_skip >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(uint8_t(rate >> (8 * i)));
  h.push_back(uint8_t(uint16_t(gain) & 0xFF));
  h.push_back(uint8_t(uint16_t(gain) >> 8));
  h.push_back(0);  // channel mapping family
  return h;
}

// OpusTags layout: magic, 32-bit little-endian vendor length (7 here), vendor text, then a comment
// count of zero.
std::vector<uint8_t> opus_tags_packet() {
  static constexpr char kVendor[] = "Quorvel";
  const uint32_t vendor_len = sizeof kVendor - 1;
  std::vector<uint8_t> t = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  for (int i = 0; i < 4; ++i) t.push_back(uint8_t(vendor_len >> (8 * i)));
  t.insert(t.end(), kVendor, kVendor + vendor_len);
  for (int i = 0; i < 4; ++i) t.push_back(0);  // no user comments
  return t;
}

Result<std::filesystem::path> encode_wav_to_ogg_opus(const std::filesystem::path& wav_path, std::stop_token stop,
                                                     platform::FileSystem& files) {
  const std::filesystem::path out_path = localfiles::ogg_copy_of(wav_path);

  auto reader = wav::WavReader::open(wav_path, wav::WavReader::kDefaultBufferSize, files);
  if (!reader) return fail(prefixed("open wav", reader.error()));
  const wav::WavHeader header = reader->header();
  // Only 16-bit integer samples are accepted, since the loop reads them with read_i16.
  if (header.bits_per_sample != 16 || header.sample_format != wav::SampleFormat::Int)
    return fail(AppError::io(fmt::format("unexpected WAV format: {} bits / {}", header.bits_per_sample,
                                         wav::sample_format_name(header.sample_format))));

  const size_t in_ch = header.channels;
  // Six input channels give stereo output and mono stays mono.
  const int out_ch = in_ch >= 2 ? 2 : 1;
  // One fresh resampler per output channel, from the header's rate (0 counts as 1) to 16 kHz.
  audio::recorder::LinearResampler resampler[2] = {audio::recorder::LinearResampler::to_16k(header.sample_rate),
                                                   audio::recorder::LinearResampler::to_16k(header.sample_rate)};

  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> enc(
      opus_encoder_create(P::kSampleRate, out_ch, P::kApplication, &err));
  if (err != OPUS_OK || !enc) return fail(AppError::io(fmt::format("opus encoder: {}", opus_strerror(err))));
  // The bitrate scales with the output channel count.
  err = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(P::kBitratePerChannel * out_ch));
  if (err != OPUS_OK) return fail(AppError::io(fmt::format("opus bitrate: {}", opus_strerror(err))));

  auto created = audio::recorder::BufWriter::create(out_path, files);
  if (!created) return fail(created.error());
  audio::recorder::BufWriter& file = *created;
  OggPageWriter ogg(file, P::kSerial);

  if (auto r = ogg.write_packet(opus_head_packet(uint8_t(out_ch)), 0, OggPageWriter::End::Page); !r)
    return fail(prefixed("ogg head", r.error()));
  if (auto r = ogg.write_packet(opus_tags_packet(), 0, OggPageWriter::End::Page); !r)
    return fail(prefixed("ogg tags", r.error()));

  // Each packet is written one step late, once it is known whether another one follows it: the
  // last packet of the stream carries the end-of-stream mark.
  const size_t frame = size_t(P::kFrameSamples) * size_t(out_ch);
  std::vector<uint8_t> held(P::kMaxPacketBytes), packet(P::kMaxPacketBytes);
  size_t held_len = 0;
  bool have_held = false;
  // The first audio packet carries one step and each written packet adds one more; head and tags
  // use 0.
  int64_t granule = P::kGranuleStep;
  uint64_t frames = 0;
  uint64_t out_samples = 0;

  // At least two full groups fit, so after moving a carry (always less than one group) there is
  // still room for a whole group.
  std::vector<int16_t> in(std::max<size_t>(kReadGroups * 2, 2 * in_ch));
  std::vector<int16_t> chan_in[2], chan_out[2];
  std::vector<int16_t> pcm;  // interleaved output samples not yet encoded
  size_t carry = 0;          // samples of an incomplete group kept from the last read

  auto encode = [&](const int16_t* samples) -> Result<size_t> {
    int n = opus_encode(enc.get(), samples, P::kFrameSamples, packet.data(), P::kMaxPacketBytes);
    if (n < 0) return fail(AppError::io(fmt::format("opus encode: {}", opus_strerror(n))));
    return size_t(n);
  };
  auto write_held = [&](OggPageWriter::End end, const char* what) -> VoidResult {
    if (auto r = ogg.write_packet({held.data(), held_len}, granule, end); !r) return fail(prefixed(what, r.error()));
    granule += P::kGranuleStep;
    have_held = false;
    return {};
  };

  for (bool end_of_input = false; !end_of_input;) {
    const size_t want = in.size() - carry;
    const size_t got = reader->read_i16(std::span<int16_t>(in.data() + carry, want));
    // A short read is taken as the end of the input.
    end_of_input = got < want;
    const size_t total = carry + got;

    if (out_ch == 1) {
      // Mono input needs no grouping, so nothing is carried.
      resampler[0].process(std::span<const int16_t>(in.data(), total), pcm);
      carry = 0;
    } else {
      // Left is the first sample of each group, right the second, or the first again when the
      // final group is short; further channels are dropped.
      const size_t groups = end_of_input ? (total + in_ch - 1) / in_ch : total / in_ch;
      chan_in[0].resize(groups);
      chan_in[1].resize(groups);
      for (size_t g = 0; g < groups; ++g) {
        const size_t base = g * in_ch;
        chan_in[0][g] = in[base];
        chan_in[1][g] = base + 1 < total ? in[base + 1] : in[base];
      }
      carry = end_of_input ? 0 : total - groups * in_ch;
      // The incomplete group moves to the front so the next read appends the rest of it.
      std::copy(in.begin() + ptrdiff_t(total - carry), in.begin() + ptrdiff_t(total), in.begin());
      for (int c = 0; c < 2; ++c) resampler[c].process(chan_in[c], chan_out[c]);
      // Both resamplers may not yield the same count; the excess stays in chan_out and pairs with
      // the next round's samples.
      const size_t pairs = std::min(chan_out[0].size(), chan_out[1].size());
      for (size_t i = 0; i < pairs; ++i) {
        pcm.push_back(chan_out[0][i]);
        pcm.push_back(chan_out[1][i]);
      }
      for (auto& c : chan_out) c.erase(c.begin(), c.begin() + ptrdiff_t(pairs));
    }

    size_t off = 0;
    while (pcm.size() - off >= frame) {
      // Looks at the token on the first frame and every 50th after it.
      if (frames % kStopCheckFrames == 0 && stop.stop_requested()) return fail(AppError::io("cancelled"));
      auto n = encode(pcm.data() + off);
      if (!n) return fail(n.error());
      // A new packet exists, so the held one is known not to be last.
      if (have_held)
        if (auto r = write_held(OggPageWriter::End::Normal, "ogg page"); !r) return fail(r.error());
      // Swapping turns the new packet into the held one without copying and leaves a spare buffer
      // for the next encode.
      std::swap(held, packet);
      held_len = *n;
      have_held = true;
      off += frame;
      ++frames;
    }
    // Counts interleaved samples consumed so far; the leftover is added after the loop.
    out_samples += off;
    pcm.erase(pcm.begin(), pcm.begin() + ptrdiff_t(off));
  }
  out_samples += pcm.size();

  if (!pcm.empty()) {
    if (have_held)
      if (auto r = write_held(OggPageWriter::End::Normal, "ogg page"); !r) return fail(r.error());
    // The leftover samples, padded with silence to a full frame, become the last packet of the
    // stream.
    pcm.resize(frame, 0);
    auto n = encode(pcm.data());
    if (!n) return fail(n.error());
    std::swap(held, packet);
    held_len = *n;
    if (auto r = write_held(OggPageWriter::End::Stream, "ogg final page"); !r) return fail(r.error());
  } else if (have_held) {
    if (auto r = write_held(OggPageWriter::End::Stream, "ogg page"); !r) return fail(r.error());
  }

  logging::debug(kTarget, "encoder.input",
                 {{"in_path", wav_path.string()},
                  {"in_rate", header.sample_rate},
                  {"in_channels", unsigned(header.channels)},
                  {"out_channels", out_ch},
                  {"out_samples", out_samples}});

  // Flushed before the sizes are read, so the output size includes every page.
  if (!file.flush()) return fail(prefixed("ogg flush", AppError::from_io(errno)));

  const uint64_t in_size = size_or_zero(wav_path), out_size = size_or_zero(out_path);
  // An output size of zero divides by 1 instead.
  const double ratio = double(in_size) / double(out_size == 0 ? 1 : out_size);
  logging::info(kTarget, "encoder.done",
                {{"in_size", in_size}, {"out_size", out_size}, {"ratio", fmt::format("{:.1f}x", ratio)}});
  return out_path;
}

}  // namespace quorvel::upload::encoder

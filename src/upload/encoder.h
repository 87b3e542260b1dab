// Converts a recording's WAV file into the Ogg Opus file that is uploaded: 16 kHz, mono or stereo,
// 20 ms voice packets, one logical stream with a fixed serial number and no pre-skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "../error.h"
#include "../platform/file.h"

namespace quorvel::upload::encoder {

// The fixed encoding parameters; none of them is configurable.
struct EncoderParams {
  static constexpr int32_t kSampleRate = 16000;
  static constexpr int kApplication = 2048;  // OPUS_APPLICATION_VOIP
  static constexpr int32_t kBitratePerChannel = 24000;
  static constexpr int kFrameSamples = 320;  // per channel, 20 ms
  static constexpr int kMaxPacketBytes = 4000;
  static constexpr int64_t kGranuleStep = 960;  // 20 ms counted at 48 kHz
  static constexpr uint32_t kSerial = 0x51554F52;
};

// Encodes the WAV file at `wav_path` into the same path with the extension "ogg" (created or
// truncated) and returns that path. Blocking and CPU-heavy: call it from a thread that may block.
// Every failure is an IoError. The samples are streamed, so memory does not grow with the length.
// A requested stop is noticed within about a second of audio and ends the call with IoError
// "cancelled", leaving the partial output file in place. Both files are opened through `files`.
Result<std::filesystem::path> encode_wav_to_ogg_opus(const std::filesystem::path& wav_path, std::stop_token stop = {},
                                                     platform::FileSystem& files = platform::system_files());

// The 23-byte OpusTags packet: vendor "Quorvel", no comments.
std::vector<uint8_t> opus_tags_packet();

// The 19-byte OpusHead packet for `channels` (1 or 2) output channels.
std::vector<uint8_t> opus_head_packet(uint8_t channels);

}  // namespace quorvel::upload::encoder

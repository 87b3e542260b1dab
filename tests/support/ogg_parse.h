// Test helper: splits an Ogg byte stream into pages (checking capture pattern and checksum) and
// reassembles the packets of its logical streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::testsupport::ogg {

constexpr uint8_t kContinued = 0x01, kBeginOfStream = 0x02, kEndOfStream = 0x04;

struct Page {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> lacing;  // the segment table
  std::vector<uint8_t> body;
  // Packets that end on this page.
  size_t packets_completed() const;
};

struct Packet {
  std::vector<uint8_t> data;
  size_t first_page = 0;  // index of the page where it starts
  size_t last_page = 0;   // index of the page where it ends
};

struct Stream {
  std::vector<Page> pages;
  std::vector<Packet> packets;  // in order; a trailing unfinished packet is left out
};

// Fails with a description on a bad capture pattern, version, checksum or a cut-off page.
tl::expected<Stream, std::string> parse(const std::vector<uint8_t>& bytes);
tl::expected<Stream, std::string> parse_file(const std::filesystem::path& path);

// The page checksum of RFC 3533 (polynomial 0x04C11DB7, no reflection) over a page whose
// checksum field holds zeros.
uint32_t crc(const uint8_t* data, size_t n);

}  // namespace quorvel::testsupport::ogg

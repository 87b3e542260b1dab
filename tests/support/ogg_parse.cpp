/*
 * Splits a byte buffer into Ogg pages, checking each header, length and checksum, and rebuilds
 * packets from the segment tables as it goes. parse walks the pages front to back. A packet stays
 * open across pages while its lacing values are 255, and each page's continuation flag must agree
 * with that open state. Pages of every serial number feed one packet sequence in file order.
 * parse_file only reads the whole file and hands it to parse, so an empty file gives an empty
 * Stream.
 */
#include "support/ogg_parse.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quorvel::testsupport::ogg {

namespace {

const std::array<uint32_t, 256>& crc_table() {
  // Built once on first use: entry i is byte i placed at the top of a 32-bit register and run
  // through eight MSB-first steps of the polynomial.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Starts from zero with no final inversion and takes one byte per step from the top of the
// register, so the caller must pass the page with its stored checksum zeroed.
uint32_t crc(const uint8_t* data, size_t n) {
  uint32_t r = 0;
  for (size_t i = 0; i < n; ++i) r = (r << 8) ^ crc_table()[((r >> 24) & 0xFF) ^ data[i]];
  return r;
}

size_t Page::packets_completed() const {
  size_t n = 0;
  // Each lacing value below 255 closes a packet: {255, 255, 10, 0} ends two packets, one of 520
  // bytes and one empty.
  for (uint8_t v : lacing) n += v < 255;
  return n;
}

tl::expected<Stream, std::string> parse(const std::vector<uint8_t>& bytes) {
  Stream s;
  Packet current;
  bool open = false;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t index = s.pages.size();
    const std::string where = "page " + std::to_string(index) + ": ";
    if (bytes.size() - at < 27) return tl::unexpected(where + "cut off header");
    const uint8_t* h = bytes.data() + at;
    if (std::memcmp(h, "OggS", 4) != 0) return tl::unexpected(where + "no capture pattern");
    if (h[4] != 0) return tl::unexpected(where + "version " + std::to_string(h[4]));
    Page p;
    p.flags = h[5];
    uint64_t g = 0;
    for (int i = 7; i >= 0; --i) g = g << 8 | h[6 + i];
    p.granule = int64_t(g);
    p.serial = le32(h + 14);
    p.sequence = le32(h + 18);
    const uint32_t stored_crc = le32(h + 22);
    const size_t nseg = h[26];
    if (bytes.size() - at < 27 + nseg) return tl::unexpected(where + "cut off segment table");
    p.lacing.assign(h + 27, h + 27 + nseg);
    size_t body_len = 0;
    for (uint8_t v : p.lacing) body_len += v;
    const size_t page_len = 27 + nseg + body_len;
    if (bytes.size() - at < page_len) return tl::unexpected(where + "cut off body");
    p.body.assign(h + 27 + nseg, h + page_len);

    std::vector<uint8_t> copy(h, h + page_len);
    for (size_t i = 22; i < 26; ++i) copy[i] = 0;
    if (crc(copy.data(), copy.size()) != stored_crc) return tl::unexpected(where + "bad checksum");

    // A page must say it continues a packet exactly when the previous page left one open.
    if (bool(p.flags & kContinued) != open) return tl::unexpected(where + "continuation flag does not match");
    size_t off = 0;
    for (uint8_t v : p.lacing) {
      if (!open) {
        current = Packet{};
        current.first_page = index;
        open = true;
      }
      current.data.insert(current.data.end(), p.body.begin() + ptrdiff_t(off), p.body.begin() + ptrdiff_t(off + v));
      off += v;
      if (v < 255) {
        current.last_page = index;
        s.packets.push_back(std::move(current));
        open = false;
      }
    }
    s.pages.push_back(std::move(p));
    at += page_len;
  }
  return s;
}

tl::expected<Stream, std::string> parse_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return tl::unexpected("cannot open " + path.string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return parse(bytes);
}

}  // namespace quorvel::testsupport::ogg

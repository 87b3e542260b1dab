#include "asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace quorvel::context {

std::optional<std::string> decompress(const AssetEntry& e) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  // Starts at the compressed length and doubles as the stream needs.
  std::string out(e.size > 0 ? e.size : 64, '\0');
  size_t avail_in = e.size;
  const uint8_t* next_in = e.data;
  size_t written = 0;
  for (;;) {
    size_t avail_out = out.size() - written;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream that ends early
  }
}

}  // namespace quorvel::context

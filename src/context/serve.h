// Answers the web view's requests for page files from the embedded table: path decoding, the
// fallbacks that let every page route load the document, per-request decompression, and the
// content-security policy with fresh style nonces for HTML pages.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "asset_table.h"

namespace quorvel::context {

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // the "Content-Security-Policy" header, HTML pages only
};

// A 128-bit random number in decimal.
std::string random_nonce();

// `request_path` is the path of the request's address as sent (percent-encoded, no query).
// Fails with "asset not found: …" when even the document cannot be produced, and with
// "invalid asset path …" for paths that are malformed or try to leave the table's folder.
tl::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view base_csp,
                                                   std::string_view request_path,
                                                   const std::function<std::string()>& new_nonce = random_nonce);

// The path as the table keys it: one trailing "/" removed, percent-decoded, checked.
tl::expected<std::string, std::string> decode_request_path(std::string_view raw);

// The base policy with script-src set to 'self' and the digests, and 'self' (when missing) and
// one 'nonce-N' per nonce appended to style-src.
std::string build_csp(std::string_view base, std::span<const std::string_view> script_hashes,
                      std::span<const std::string_view> inline_hashes, const std::vector<std::string>& nonces);

}  // namespace quorvel::context

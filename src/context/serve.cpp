/*
 * Turns a request path into an embedded page file and, for HTML, its response policy. serve_asset
 * first runs decode_request_path, then tries the path, its ".html" and "/index.html" forms and
 * finally the document, decompressing each hit. An HTML body has every style-nonce placeholder
 * replaced by a fresh nonce, and build_csp merges those nonces and the table's script digests into
 * the base policy.
 */
#include "serve.h"

#include <fmt/format.h>

#include "context.h"
#include "platform/random.h"
#include "utf8.h"

namespace quorvel::context {
namespace {

constexpr size_t kMaxPathBytes = 2048;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string random_nonce() {
  unsigned char b[16];
  platform::fill_random(b, "the style nonce");
  // The 16 bytes are read big-endian into one 128-bit integer, then printed by peeling off the
  // last decimal digit and dividing by ten until nothing is left: 1 to 39 digits, no leading
  // zeros.
  unsigned __int128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

tl::expected<std::string, std::string> decode_request_path(std::string_view raw) {
  auto refuse = [&](const char* why) {
    return tl::unexpected(fmt::format("invalid asset path {}: {}", raw.substr(0, 200), why));
  };
  if (raw.size() > kMaxPathBytes) return refuse("too long");
  std::string_view p = raw;
  // Only one trailing slash is dropped: "/docs/" becomes "/docs", and "/" becomes the empty path
  // that serve_asset maps to the document.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      // An escape needs two characters after the '%'. In "/a%4" the '%' sits at index 2 of four
      // bytes, so 2 + 2 >= 4 refuses it.
      if (i + 2 >= p.size()) return refuse("incomplete percent escape");
      int h = hex_value(p[i + 1]), l = hex_value(p[i + 2]);
      if (h < 0 || l < 0) return refuse("invalid percent escape");
      char d = static_cast<char>(h * 16 + l);
      // An encoded slash or backslash is refused rather than turned into a separator, so
      // "/assets%2Findex-A1.css" cannot reach "/assets/index-A1.css".
      if (d == '/' || d == '\\') return refuse("encoded slash");
      out += d;
      i += 2;
    } else {
      out += c;
    }
  }
  if (out.find('\0') != std::string::npos) return refuse("NUL character");
  for (unsigned char ch : out)
    if (ch < 0x20 || ch == 0x7F) return refuse("control character");
  if (!utf8::valid(out)) return refuse("not valid UTF-8");
  // Walks every slash-separated segment, including the empty ones before a leading slash and after
  // the last slash, and refuses "." and "..". Because decoding already happened, "%2E%2E" is
  // caught here as well.
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    std::string_view seg(out.data() + start, end - start);
    if (seg == ".." || seg == ".") return refuse("dot segment");
    start = end + 1;
  }
  return out;
}

std::string build_csp(std::string_view base, std::span<const std::string_view> script_hashes,
                      std::span<const std::string_view> inline_hashes, const std::vector<std::string>& nonces) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> ds;
  size_t i = 0;
  while (i <= base.size()) {
    size_t j = base.find(';', i);
    if (j == std::string_view::npos) j = base.size();
    auto tokens = split_ws(base.substr(i, j - i));
    if (!tokens.empty()) {
      Directive d{std::string(tokens[0]), {}};
      for (size_t k = 1; k < tokens.size(); ++k) d.sources.emplace_back(tokens[k]);
      ds.push_back(std::move(d));
    }
    i = j + 1;
  }
  // Returns the first directive with that name, or appends an empty one at the end. This is why a
  // base without script-src yields a policy that ends in script-src.
  auto find = [&](const char* name) -> Directive& {
    for (auto& d : ds)
      if (d.name == name) return d;
    ds.push_back(Directive{name, {}});
    return ds.back();
  };
  Directive& script = find("script-src");
  // Any script sources the base held are dropped: only 'self', then the table-wide digests, then
  // the page's own inline digests remain.
  script.sources = {"'self'"};
  for (auto h : script_hashes) script.sources.emplace_back(h);
  for (auto h : inline_hashes) script.sources.emplace_back(h);
  Directive& style = find("style-src");
  bool has_self = false;
  for (const auto& s : style.sources) has_self = has_self || s == "'self'";
  // 'self' is added only when absent, and always before the nonces. With nonces 1 and 2,
  // "style-src 'unsafe-inline'" becomes "style-src 'unsafe-inline' 'self' 'nonce-1' 'nonce-2'".
  if (!has_self) style.sources.emplace_back("'self'");
  for (const auto& n : nonces) style.sources.push_back("'nonce-" + n + "'");

  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

tl::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view base_csp,
                                                   std::string_view request_path,
                                                   const std::function<std::string()>& new_nonce) {
  auto decoded = decode_request_path(request_path);
  if (!decoded) return tl::unexpected(decoded.error());
  std::string path = decoded->empty() ? "index.html" : *decoded;
  if (path.front() != '/') path.insert(path.begin(), '/');

  // Candidates are tried in order: "/about" finds "/about.html", "/docs" finds "/docs/index.html",
  // and a route like "/settings" matches none of its own forms and falls through to "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    const AssetEntry* e = table.find(candidate);
    if (!e) continue;
    auto body = decompress(*e);
    if (!body) continue;  // a damaged stream counts as missing
    ServedAsset out{candidate, std::string(e->mime), std::move(*body), std::nullopt};
    if (out.mime == "text/html") {
      std::vector<std::string> nonces;
      // Each placeholder gets its own nonce, and the search resumes just past the inserted digits.
      for (size_t at = out.body.find(kStyleNoncePlaceholder); at != std::string::npos;
           at = out.body.find(kStyleNoncePlaceholder, at)) {
        nonces.push_back(new_nonce());
        out.body.replace(at, kStyleNoncePlaceholder.size(), nonces.back());
        at += nonces.back().size();
      }
      out.csp = build_csp(base_csp, table.script_hashes, table.inline_hashes(candidate), nonces);
    }
    return out;
  }
  // Reached only when even the document is missing or damaged. The message names the decoded path,
  // so "/settings/" gives "asset not found: /settings".
  return tl::unexpected("asset not found: " + path);
}

}  // namespace quorvel::context

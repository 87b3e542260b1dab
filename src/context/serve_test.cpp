/*
 * Checks asset serving against a small page table built like the real one: Brotli-compressed
 * files, a perfect-hash layout, and script digests in the form the policy uses. The tests cover
 * which file answers each request path, the nonce and policy an HTML page gets, policy building
 * from any base, refused paths, and a missing document. A final pass over the embedded table ties
 * its stored digests to the script files as served.
 */
#include "context/serve.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <set>

#include "context/asset_layout.h"
#include "context/context.h"

namespace quorvel::context {
namespace {

// This base has no script-src, so build_csp appends script-src as the last directive in the
// expected texts.
const std::string kBase = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

std::string brotli(const std::string& raw) {
  // BrotliEncoderMaxCompressedSize bounds the output. n carries the buffer size in and the written
  // size out, and the string is cut to that size.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Formats a SHA-256 digest as a policy source: its 32 bytes give 44 base64 characters, which fit
// the 64-byte buffer before it is cut to the length EVP_EncodeBlock returns.
std::string sha256_source(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len)));
  return "'sha256-" + b64 + "'";
}

// A small page table made the way the build makes the real one.
class FixtureTable {
 public:
  struct File {
    std::string path, mime, raw;
    bool damaged = false;
  };
  // Each file is compressed and kept. The views in entries_ point into files_ and stored_, which
  // are deques so that later push_backs never move earlier elements.
  explicit FixtureTable(std::vector<File> files, std::vector<std::string> hashes = {}) : hashes_(std::move(hashes)) {
    std::vector<std::string> paths;
    for (auto& f : files) {
      std::string z = brotli(f.raw);
      // Cutting the stream in half leaves it invalid, so decompress fails on it.
      if (f.damaged) z.resize(z.size() / 2);  // a stream cut short
      stored_.push_back(std::move(z));
      paths.push_back(f.path);
      files_.push_back(std::move(f));
    }
    // entries_ is filled only after every file is stored, once the views can no longer move.
    for (size_t i = 0; i < files_.size(); ++i)
      entries_.push_back({files_[i].path, files_[i].mime, reinterpret_cast<const unsigned char*>(stored_[i].data()),
                          stored_[i].size()});
    // The layout found for exactly these paths supplies the slot array and the seed the table
    // hashes with.
    layout_ = *find_asset_layout(paths);
    for (auto& h : hashes_) hash_views_.push_back(h);
    table_.entries = entries_;
    table_.slots = layout_.slots;
    table_.seed = layout_.seed;
    table_.script_hashes = hash_views_;
  }
  // The table's spans point into this object's own members, so a copy would keep pointing into the
  // original. With neither a copy nor a move constructor, page() can return one only through
  // guaranteed copy elision.
  FixtureTable(const FixtureTable&) = delete;
  const AssetTable& table() const { return table_; }

 private:
  std::deque<File> files_;
  std::deque<std::string> stored_;
  std::vector<AssetEntry> entries_;
  AssetLayout layout_;
  std::vector<std::string> hashes_;
  std::vector<std::string_view> hash_views_;
  AssetTable table_;
};

const std::string kDoc =
    "<!doctype html><style nonce=\"__QUORVEL_STYLE_NONCE__\">#boot-splash{inset:0}</style><div id=app></div>";

FixtureTable page() {
  // Seven files, the last one damaged. The digests list the lazily loaded chunk before the page
  // script, the order the table keeps.
  return FixtureTable({{"/index.html", "text/html", kDoc},
                       {"/assets/index-A1.css", "text/css", "body{margin:0}"},
                       {"/assets/index-B2.js", "text/javascript", "import('./chunk-C3.js')"},
                       {"/assets/chunk-C3.js", "text/javascript", "export const ask=1"},
                       {"/about.html", "text/html", "<p>about</p>"},
                       {"/docs/index.html", "text/html", "<p>docs</p>"},
                       {"/broken.js", "text/javascript", std::string(4000, 'x') + "tail", true}},
                      {sha256_source("export const ask=1"), sha256_source("import('./chunk-C3.js')")});
}

TEST(AssetServing, RequestPathsFindTheirFileOrFallBackToTheDocument) {
  FixtureTable t = page();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},             // a page route
      {"/assets/index-OLD.js", "/index.html"},  // a stale name of an older build
      {"/about", "/about.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/index-A1.css", "/assets/index-A1.css"},
      {"/assets/%69ndex-A1.css", "/assets/index-A1.css"},  // percent-decoded
      {"/broken.js", "/index.html"},                       // a damaged stream counts as missing
  };
  // Every request succeeds: a missing file, or a damaged one like "/broken.js" that is found but
  // fails to decompress, falls through the candidates to the document.
  for (const auto& c : cases) {
    auto r = serve_asset(t.table(), kBase, c.request);
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    EXPECT_EQ(r->path, c.served) << c.request;
  }
  // A style sheet or script comes back with its decompressed body and its table mime, and without
  // a policy.
  auto css = serve_asset(t.table(), kBase, "/assets/index-A1.css");
  EXPECT_EQ(css->body, "body{margin:0}");
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_FALSE(css->csp.has_value());  // the policy comes with the document only
  auto js = serve_asset(t.table(), kBase, "/assets/chunk-C3.js");
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_FALSE(js->csp.has_value());
}

TEST(AssetServing, DocumentCarriesThePolicyWithItsDigestsAndAFreshNonce) {
  FixtureTable t = page();
  // A fixed nonce makes the expected body and header exact; the placeholder in the style element
  // is replaced in place.
  auto r = serve_asset(t.table(), kBase, "/", [] { return std::string("12345"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<!doctype html><style nonce=\"12345\">#boot-splash{inset:0}</style><div id=app></div>");
  // The base's order is kept, the nonce follows style-src's existing sources, and script-src comes
  // last with the chunk digest before the page script's.
  EXPECT_EQ(*r->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-12345'; img-src 'self' data:; "
            "script-src 'self' " +
                sha256_source("export const ask=1") + " " + sha256_source("import('./chunk-C3.js')"));

  // Two responses, two nonces, each the one its header names.
  auto a = serve_asset(t.table(), kBase, "/index.html");
  // Without a nonce function these use random_nonce, so the two responses must differ.
  auto b = serve_asset(t.table(), kBase, "/index.html");
  ASSERT_TRUE(a && b);
  // Extracts the value of the first nonce attribute in the body.
  auto nonce_of = [](const ServedAsset& s) {
    auto at = s.body.find("nonce=\"") + 7;
    return s.body.substr(at, s.body.find('"', at) - at);
  };
  std::string na = nonce_of(*a), nb = nonce_of(*b);
  EXPECT_NE(na, nb);
  // Each response's header names the nonce that its own body carries.
  EXPECT_NE(a->csp->find("'nonce-" + na + "'"), std::string::npos);
  EXPECT_NE(b->csp->find("'nonce-" + nb + "'"), std::string::npos);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_GE(na.size(), 20u);  // a 128-bit number
  EXPECT_EQ(na.find_first_not_of("0123456789"), std::string::npos);
}

TEST(AssetServing, BuildsThePolicyFromAnyBase) {
  const std::vector<std::string_view> global = {"'sha256-A='", "'sha256-B='"};
  const std::vector<std::string_view> inline_ = {"'sha256-C='"};
  // script-src is replaced, a style-src without 'self' gets it before the nonces.
  EXPECT_EQ(build_csp("script-src 'unsafe-eval' ;style-src 'unsafe-inline'", global, inline_, {"1", "2"}),
            "script-src 'self' 'sha256-A=' 'sha256-B=' 'sha256-C='; style-src 'unsafe-inline' 'self' 'nonce-1' "
            "'nonce-2'");
  // A base with neither directive gets both appended, script-src first because it is looked up
  // first.
  EXPECT_EQ(build_csp("default-src 'self'", {}, {}, {}), "default-src 'self'; script-src 'self'; style-src 'self'");
}

TEST(AssetServing, MalformedPathsAreRefused) {
  FixtureTable t = page();
  const char* bad[] = {
      "/../etc/passwd",
      "/assets/../index.html",
      "/assets/%2E%2E/index.html",
      "/./index.html",
      "/assets%2Findex-A1.css",
      "/assets%2findex-A1.css",
      "/a%5Cb",              // encoded slashes
      "/index.html%00.css",  // NUL
      "/%C0%AE%C0%AE/index.html",
      "/%E0%80%AF",  // overlong UTF-8
      "/%ED%A0%80",
      "/%FF",  // surrogate, invalid byte
      "/a%zz",
      "/a%4",
      "/a%",
      "/a%0A",  // bad escapes, control
  };
  // Every entry must fail during decoding, shown by the "invalid asset path " prefix, rather than
  // as a missing file.
  for (const char* p : bad) {
    auto r = serve_asset(t.table(), kBase, p);
    ASSERT_FALSE(r) << p << " was served as " << r->path;
    EXPECT_EQ(r.error().rfind("invalid asset path ", 0), 0u) << r.error();
  }
  // A literal NUL byte inside the raw path, unlike the "%00" escape above.
  std::string nul_raw = std::string("/index.html") + '\0' + ".css";
  EXPECT_FALSE(serve_asset(t.table(), kBase, nul_raw));
  // 5001 bytes, over the 2048-byte limit on the raw path.
  EXPECT_FALSE(serve_asset(t.table(), kBase, "/" + std::string(5000, 'a')));
  // Umlauts in a route are fine: the document answers.
  EXPECT_EQ(serve_asset(t.table(), kBase, "/%C3%BCber")->path, "/index.html");
}

TEST(AssetServing, WithoutADocumentTheRequestFailsNamingThePath) {
  // The document itself is damaged, so no fallback can answer.
  FixtureTable t({{"/index.html", "text/html", "<p>x</p>", true}, {"/a.css", "text/css", "a{}"}});
  auto r = serve_asset(t.table(), kBase, "/settings/");
  ASSERT_FALSE(r);
  // The error names the decoded path with its trailing slash removed, not one of the candidates.
  EXPECT_EQ(r.error(), "asset not found: /settings");
  // Other files still serve without a working document.
  EXPECT_TRUE(serve_asset(t.table(), kBase, "/a.css"));
}

// The table the build made from the page: every file decompresses, the document's script-src
// holds exactly 'self' and the digests, and the digests are those of the script files as served.
TEST(AssetServing, EmbeddedTableMatchesItsDigests) {
  const AssetTable& t = embedded_asset_table();
  auto ctx = generated_context(t);
  ASSERT_TRUE(ctx);
  std::set<std::string> js_digests;
  std::string lazy_digest;
  // The document is served with the real base policy from the context.
  auto doc = serve_asset(t, ctx->csp, "/");
  ASSERT_TRUE(doc) << doc.error();
  for (const auto& e : t.entries) {
    // Each entry is found at its own address, so the slot layout resolves every stored path to
    // itself.
    EXPECT_EQ(t.find(e.path), &e);
    auto served = serve_asset(t, ctx->csp, e.path);
    ASSERT_TRUE(served) << e.path;
    EXPECT_EQ(served->path, e.path);
    EXPECT_EQ(served->csp.has_value(), e.mime == "text/html") << e.path;
    if (e.mime == "text/javascript") {
      js_digests.insert(sha256_source(served->body));
      // A script whose file name appears nowhere in the document is taken to be the lazily loaded
      // chunk.
      std::string name = std::string(e.path.substr(e.path.rfind('/') + 1));
      if (doc->body.find(name) == std::string::npos) lazy_digest = sha256_source(served->body);
    }
  }
  // The expected script-src is 'self' followed by the table's digests in their stored order, and
  // each digest must belong to a served script.
  std::string script_src = "script-src 'self'";
  for (auto h : t.script_hashes) {
    script_src += " " + std::string(h);
    EXPECT_TRUE(js_digests.count(std::string(h))) << h;
  }
  // As many stored digests as distinct served scripts.
  EXPECT_EQ(t.script_hashes.size(), js_digests.size());
  // script-src is the last directive, so the text from it to the end must match exactly.
  EXPECT_EQ(doc->csp->substr(doc->csp->find("script-src")), script_src) << *doc->csp;
  if (t.entries.size() == 4) {  // the page's own build: document, style sheet, page script, chunk
    ASSERT_EQ(t.script_hashes.size(), 2u);
    EXPECT_EQ(t.script_hashes[0], lazy_digest);  // the lazily loaded chunk comes first
  }
}

}  // namespace
}  // namespace quorvel::context

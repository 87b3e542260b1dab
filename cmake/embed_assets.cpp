// Build-time generator of the embedded page table: compresses every page file as a raw Brotli
// stream, takes the SHA-256 digests of the script files and writes a C++ source with a perfect-hash
// lookup table.
//
//   embed_assets --page DIR OUT  the page's build: exactly index.html, one style sheet and two
//                                scripts under assets/ (the page script, which the document names,
//                                and the lazily loaded chunk, which it does not); anything else
//                                fails the build
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../src/context/asset_layout.h"

namespace fs = std::filesystem;
using quorvel::context::find_asset_layout;

namespace {

// Prints the reason and exits with status 1, which fails the build step; every check in this file
// ends here.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "embed_assets: %s\n", msg.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks up the extension exactly as written: /assets/x.js gives text/javascript, while .JS or an
// unlisted extension gives application/octet-stream.
std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".woff2", "font/woff2"}, {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  auto it = types.find(fs::path(path).extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string brotli(const std::string& raw, const std::string& name) {
  // Reserves room for the encoder's worst case plus slack; n goes in as that room and comes back
  // as the number of bytes written.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    die("compressing " + name + " failed");
  out.resize(n);
  // The program decompresses every request; prove the stream round-trips now.
  std::string back(raw.size() + 1, '\0');
  size_t back_n = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_n,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_n != raw.size() || back.compare(0, back_n, raw) != 0)
    die("the compressed stream of " + name + " does not decompress to the file");
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  // Base64 takes 4 characters per 3 bytes, rounded up, and EVP_EncodeBlock adds a terminating NUL,
  // hence the +1. A 32-byte digest becomes 44 characters, and the resize drops the NUL again.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(n);
  // Returns the digest in the single-quoted form of a CSP hash source.
  return "'sha256-" + b64 + "'";
}

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; every other byte is copied
// unchanged.
std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct File {
  std::string path;  // "/assets/x.js"
  std::string raw;
};

std::vector<File> list_files(const fs::path& dir) {
  if (!fs::is_directory(dir)) die("no page build at " + dir.string());
  std::vector<File> files;
  // Directories are walked into and skipped; anything else that is not a regular file stops the
  // build.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    if (!e.is_regular_file()) die("not a regular file: " + e.path().string());
    // Paths become rooted at / with forward slashes, so assets/app.js under DIR gives
    // /assets/app.js.
    std::string rel = fs::relative(e.path(), dir).generic_string();
    files.push_back({"/" + rel, read_file(e.path())});
  }
  // Sorting by path makes the order, and with it each a<i> array name and table index, independent
  // of the directory's listing order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

// True when the file name of path appears anywhere in text as a plain substring.
bool names(const std::string& text, const std::string& path) {
  return text.find(fs::path(path).filename().string()) != std::string::npos;
}

// The lazily loaded scripts first (not named by the document), then those the document names.
std::vector<std::string> script_hashes(const std::vector<File>& files) {
  // The first pass finds the document and the style sheets; a file that is neither of these nor a
  // script stops the build.
  const File* doc = nullptr;
  std::vector<const File*> css, named, lazy;
  for (const auto& f : files) {
    std::string ext = fs::path(f.path).extension().string();
    if (f.path == "/index.html") doc = &f;
    else if (ext == ".css") css.push_back(&f);
    else if (ext != ".js" && ext != ".mjs") die("unexpected file in the page build: " + f.path);
  }
  if (!doc) die("the page build has no index.html");
  for (const auto& f : files) {
    std::string ext = fs::path(f.path).extension().string();
    // A script the document names is the page script; any other script is the lazily loaded chunk.
    if (ext == ".js" || ext == ".mjs") (names(doc->raw, f.path) ? named : lazy).push_back(&f);
  }
  // Exactly four files pass, such as /index.html, /assets/a.css, /assets/p.js and /assets/c.js. A
  // second chunk or a missing style sheet fails, listing what was found.
  if (files.size() != 4 || css.size() != 1 || named.size() != 1 || lazy.size() != 1) {
    std::string list;
    for (const auto& f : files) list += " " + f.path;
    die("the page build must hold exactly index.html, one style sheet, the page script and the lazily loaded "
        "chunk; found:" +
        list);
  }
  // rfind at position 0 is a prefix test.
  for (const File* f : {css[0], named[0], lazy[0]})
    if (f->path.rfind("/assets/", 0) != 0) die(f->path + " is not under assets/");
  if (!names(doc->raw, css[0]->path)) die("index.html does not name the style sheet " + css[0]->path);
  // Until a view loads the chunk, the page script does not name it yet; say so, build on.
  if (!names(named[0]->raw, lazy[0]->path))
    std::fprintf(stderr, "embed_assets: note: the page script does not name %s\n", lazy[0]->path.c_str());
  // The generated table depends on this order: the chunk's hash comes first, then the page
  // script's.
  return {sha256_source(lazy[0]->raw), sha256_source(named[0]->raw)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "--page") die("usage: embed_assets --page DIR OUT");
  const fs::path out_path = argv[3];
  std::vector<File> files = list_files(argv[2]);
  std::vector<std::string> hashes = script_hashes(files);

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Paths go in sorted order, the same order in which the table entries are written below.
  auto layout = find_asset_layout(paths);
  if (!layout) die("no perfect hash found for the page's paths");

  std::ostringstream o;
  o << "// Generated at build time from " << fs::path(argv[2]).generic_string() << ".\n"
    << "#include \"context/asset_table.h\"\n\nnamespace quorvel::context {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string z = brotli(files[i].raw, files[i].path);
    // Each file gets an array a<i> holding its Brotli stream in decimal, 24 bytes to a line,
    // headed by the file's raw size.
    o << "// " << files[i].path << ": " << files[i].raw.size() << " bytes\nconst unsigned char a" << i << "[] = {";
    for (size_t k = 0; k < z.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(z[k])) << ",";
    }
    o << "\n};\n";
  }
  // Entry i points at array a<i>, so entries stay aligned with the files' sorted order.
  o << "\nconst AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    o << "    {" << cpp_string(files[i].path) << ", " << cpp_string(mime_for(files[i].path)) << ", a" << i
      << ", sizeof a" << i << "},\n";
  // The slots and the seed come from the layout found for these same paths.
  o << "};\nconst int32_t kSlots[] = {";
  for (int32_t s : layout->slots) o << s << ",";
  o << "};\nconst std::string_view kScriptHashes[] = {";
  for (const auto& h : hashes) o << cpp_string(h) << ",";
  o << "};\n// The document has no inline script.\nconst PageScriptHashes kPageHashes[] = {{\"/index.html\", {}}};\n"
    << "\nconst AssetTable kTable{kEntries, kSlots, " << layout->seed << "u, std::span(kScriptHashes, " << hashes.size()
    << "), kPageHashes};\n\n}  // namespace\n\n"
    << "const AssetTable& embedded_asset_table() { return kTable; }\n\n}  // namespace quorvel::context\n";

  const std::string text = o.str();
  std::error_code ec;
  // Same content: only the time stamp moves, so the build sees the step as done.
  if (fs::exists(out_path, ec) && read_file(out_path) == text) {
    fs::last_write_time(out_path, fs::file_time_type::clock::now(), ec);
    return 0;
  }
  fs::create_directories(out_path.parent_path(), ec);
  // The text is written to a temporary file beside OUT and then renamed over it, so a failed write
  // leaves any earlier OUT in place rather than a partial one.
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}

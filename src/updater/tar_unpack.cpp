/*
 * Unpacks a tar archive into an existing folder and refuses anything that could land outside it.
 * unpack_tar reads 512-byte headers in sequence; long-name and pax headers set the name, link
 * target or size of the next entry only. Each real entry is checked, and its parent folders are
 * opened one by one from the destination without following links before the entry is created.
 * Files must not already exist, symbolic links must stay inside the tree, and the caller's limits
 * bound the header count and total file bytes. Everything is synced to disk before success is
 * returned.
 */
#include "tar_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "../platform/file.h"

namespace quorvel::updater {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxPath = 4096;
// 1 << 20 is 1,048,576 bytes: the most a long-name or pax header body may hold.
constexpr uint64_t kMaxMetaBytes = 1 << 20;  // long names and extended headers

using Fail = tl::unexpected<std::string>;

Fail broken() { return Fail(std::string("Das Update-Paket ist unvollständig oder beschädigt.")); }

// A name fit for a message: control characters replaced, long names cut.
std::string shown(std::string_view name) {
  std::string out;
  for (unsigned char c : name.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

Fail refused(std::string_view name) {
  return Fail("Das Update-Paket enthält einen unzulässigen Eintrag: \"" + shown(name) + "\".");
}

using platform::UniqueFd;

// Reads and discards n bytes in 8 KiB chunks; returns false if the archive ends first.
bool skip(platform::ReadableFile& in, uint64_t n) {
  char tmp[8192];
  while (n > 0) {
    size_t k = n < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp;
    if (!in.read_exact(tmp, k)) return false;
    n -= k;
  }
  return true;
}

// Rounds up to whole blocks: 700 bytes occupy 1024, and 0 stays 0.
uint64_t padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Header fields are NUL-padded but may fill their whole width without a terminator, so strnlen
// bounds the copy.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Accepts leading spaces, then octal digits, then only spaces or NULs, and needs at least one
// digit. The shift check refuses any value that would not fit in 64 bits.
std::optional<uint64_t> octal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// The checksum counts its own eight bytes as spaces. Both the unsigned and the signed byte sum are
// accepted, since tar writers differ on bytes above 0x7f.
bool checksum_ok(const char* h) {
  auto stored = octal(h + 148, 8);
  if (!stored) return false;
  uint64_t u = 0;
  int64_t s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    u += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    s += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return *stored == u || static_cast<int64_t>(*stored) == s;
}

// "a/./b/" -> {"a","b"}; nullopt for absolute paths, "..", NUL or an over-long name.
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // start can reach path.size() after a trailing slash, which gives one last empty piece that is
  // dropped, so "a/" gives {"a"}.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

// A link target is taken only when it is relative, climbs (with leading "..") no higher than the
// archive's top, and then only descends. A ".." after a name could climb out through another link
// ("B/.." where B is itself a link), so it is refused.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  // depth counts the folders above the link: for a link at a/b/l it is 2, so "../../x" is taken
  // and "../../../x" is not.
  int64_t depth = static_cast<int64_t>(link.size()) - 1;
  bool descending = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view c = target.substr(start, slash - start);
    if (c == "..") {
      // "x/../y" is refused because its ".." follows a name.
      if (descending || --depth < 0) return false;
    } else if (!c.empty() && c != ".") {
      descending = true;
    }
    start = slash + 1;
  }
  return true;
}

// Pax records "LEN key=value\n"; only path, linkpath and size matter here.
bool parse_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& linkpath,
               std::optional<uint64_t>& size) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > kMaxMetaBytes) return false;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // len counts the whole record, digits and newline included: "11 path=ab\n" has len 11, and rec
    // becomes "path=ab".
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return false;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    else if (key == "linkpath") linkpath = std::string(value);
    else if (key == "size") {
      uint64_t x = 0;
      if (value.empty()) return false;
      for (char c : value) {
        // Refuses before multiplying once another digit could overflow.
        if (c < '0' || c > '9' || x > (UINT64_MAX / 10 - 9)) return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      size = x;
    }
    // A later record with the same key overrides an earlier one.
    data.remove_prefix(len);
  }
  return true;
}

// Opens the folder that holds the last component, creating missing folders on the way. Links are
// never followed: every step is opened with O_NOFOLLOW.
tl::expected<UniqueFd, std::string> open_parent(int root, const std::vector<std::string>& parts,
                                                std::string_view name) {
  // A duplicate lets the loop replace cur without closing the caller's root descriptor.
  UniqueFd cur(::dup(root));
  if (!cur) return Fail(std::string("Das Update konnte nicht entpackt werden: ") + std::strerror(errno));
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = platform::open_fd_at(cur.get(), parts[i], kFolder);
    if (!next && errno == ENOENT) {
      // EEXIST is tolerated in case the folder appeared in the meantime; it is then opened again
      // with the same no-follow flags.
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return refused(name);
      next = platform::open_fd_at(cur.get(), parts[i], kFolder);
    }
    if (!next) return refused(name);  // a link or a file where a folder should be
    cur = std::move(next);
  }
  return cur;
}

Fail write_failed() { return Fail(std::string("Das Update konnte nicht entpackt werden: ") + std::strerror(errno)); }

}  // namespace

tl::expected<void, std::string> unpack_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                           const UnpackLimits& limits) {
  platform::FileSystem& files = platform::system_files();
  auto in = files.open(archive);
  if (!in) return write_failed();
  // O_NOFOLLOW refuses a destination that is itself a link.
  const UniqueFd root = platform::open_fd(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root) return write_failed();

  uint64_t total = 0, entries = 0;
  std::optional<std::string> next_path, next_link;
  std::optional<uint64_t> next_size;
  std::vector<char> buf(64 * 1024);
  char h[kBlock];
  while (true) {
    if (!in->read_exact(h, kBlock)) return broken();  // the end marker never came
    // A single all-zero block ends reading; nothing after it is examined.
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;
    if (!checksum_ok(h)) return broken();
    // Metadata headers count toward max_entries too, because the count rises before their type is
    // looked at.
    if (++entries > limits.max_entries) return Fail(std::string("Das Update-Paket enthält zu viele Einträge."));

    const char type = h[156];
    auto hsize = octal(h + 124, 12);
    if (!hsize) return broken();
    const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;

    // L and K are GNU long name and long link target, x is a pax header for the next entry, and g
    // is a pax global header.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*hsize > kMaxMetaBytes) return broken();
      std::string meta(static_cast<size_t>(*hsize), '\0');
      if (!in->read_exact(meta.data(), meta.size()) || !skip(*in, padded(*hsize) - *hsize)) return broken();
      // c_str() stops at the first NUL, which drops the terminator stored inside the data.
      if (type == 'L') next_path = std::string(meta.c_str());
      else if (type == 'K') next_link = std::string(meta.c_str());
      else if (type == 'x' && !parse_pax(meta, next_path, next_link, next_size)) return broken();
      continue;  // global headers carry nothing this reader uses
    }

    std::string name = next_path ? *next_path : field(h, 100);
    // The prefix field at offset 345 is used only when no long name was given; prefix "a" and name
    // "b" give "a/b".
    if (!next_path && posix && h[345] != '\0') name = field(h + 345, 155) + "/" + name;
    const std::string link = next_link ? *next_link : field(h + 157, 100);
    const uint64_t size = next_size ? *next_size : *hsize;
    // Overrides apply to exactly one entry.
    next_path.reset();
    next_link.reset();
    next_size.reset();

    auto parts = components(name);
    if (!parts) return refused(name);
    auto mode = octal(h + 100, 8);
    if (!mode) return broken();

    const bool regular = type == '0' || type == '\0' || type == '7';
    // Only regular files and folders may carry data; a link or special entry with a non-zero size
    // is refused.
    if (!regular && size != 0 && type != '5') return refused(name);
    if (parts->empty()) {
      // The archive's own top folder ("./").
      if (type != '5') return refused(name);
      continue;
    }
    auto parent = open_parent(root.get(), *parts, name);
    if (!parent) return tl::unexpected(parent.error());
    const char* leaf = parts->back().c_str();

    if (type == '5') {
      // An existing folder is accepted, checked without following links, so a link with the
      // folder's name is refused.
      if (::mkdirat(parent->get(), leaf, 0755) != 0) {
        struct stat st;
        if (errno != EEXIST || ::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return refused(name);
      }
      // Any data attached to a folder entry is skipped.
      if (!skip(*in, padded(size))) return broken();
      continue;
    }
    if (type == '2') {
      // Later entries beneath this link still go through open_parent, which will not follow it.
      if (!link_stays_inside(*parts, link)) return refused(name);
      if (::symlinkat(link.c_str(), parent->get(), leaf) != 0) return refused(name);
      continue;
    }
    if (!regular) return refused(name);  // hard links, devices, pipes and the like

    total += size;
    if (total > limits.max_total_bytes) return Fail(std::string("Das Update-Paket ist zu groß."));
    // Owner may always read and write; set-id and sticky bits are dropped.
    const mode_t m = static_cast<mode_t>((*mode & 0755) | 0600);
    auto out = files.create_at(parent->get(), leaf, platform::Create::New, m);
    // Create::New refuses an existing name, so a second entry with the same path, or one where a
    // link already sits, is refused rather than overwritten.
    if (!out) return errno == EEXIST || errno == ELOOP ? refused(name) : write_failed();
    uint64_t left = size;
    while (left > 0) {
      size_t k = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      if (!in->read_exact(buf.data(), k)) return broken();
      if (out->write(buf.data(), k) != k) return write_failed();
      left -= k;
    }
    // The mode is applied again and the file is synced before the block padding is skipped.
    if (!out->set_mode(m) || !out->sync()) return write_failed();
    if (!skip(*in, padded(size) - size)) return broken();
  }
  // One syncfs on the destination also flushes the folders and links, not only the files synced
  // above.
  if (::syncfs(root.get()) != 0) return write_failed();
  return {};
}

}  // namespace quorvel::updater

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

namespace quorvel::updater {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxPath = 4096;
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Fills `buf` completely; false at a short end or an error.
  bool read(char* buf, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool skip(uint64_t n) {
    char tmp[8192];
    while (n > 0) {
      size_t k = n < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp;
      if (!read(tmp, k)) return false;
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
};

uint64_t padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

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
  int64_t depth = static_cast<int64_t>(link.size()) - 1;
  bool descending = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view c = target.substr(start, slash - start);
    if (c == "..") {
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
        if (c < '0' || c > '9' || x > (UINT64_MAX / 10 - 9)) return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      size = x;
    }
    data.remove_prefix(len);
  }
  return true;
}

// Opens the folder that holds the last component, creating missing folders on the way. Links are
// never followed: every step is opened with O_NOFOLLOW.
tl::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts, std::string_view name) {
  Fd cur(::dup(root));
  if (!cur) return Fail(std::string("Das Update konnte nicht entpackt werden: ") + std::strerror(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return refused(name);
      fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return refused(name);  // a link or a file where a folder should be
    cur = Fd(fd);
  }
  return cur;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Fail write_failed() { return Fail(std::string("Das Update konnte nicht entpackt werden: ") + std::strerror(errno)); }

}  // namespace

tl::expected<void, std::string> unpack_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                           const UnpackLimits& limits) {
  Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return write_failed();
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return write_failed();
  Reader r(in.get());

  uint64_t total = 0, entries = 0;
  std::optional<std::string> next_path, next_link;
  std::optional<uint64_t> next_size;
  std::vector<char> buf(64 * 1024);
  char h[kBlock];
  while (true) {
    if (!r.read(h, kBlock)) return broken();  // the end marker never came
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;
    if (!checksum_ok(h)) return broken();
    if (++entries > limits.max_entries) return Fail(std::string("Das Update-Paket enthält zu viele Einträge."));

    const char type = h[156];
    auto hsize = octal(h + 124, 12);
    if (!hsize) return broken();
    const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*hsize > kMaxMetaBytes) return broken();
      std::string meta(static_cast<size_t>(*hsize), '\0');
      if (!r.read(meta.data(), meta.size()) || !r.skip(padded(*hsize) - *hsize)) return broken();
      if (type == 'L') next_path = std::string(meta.c_str());
      else if (type == 'K') next_link = std::string(meta.c_str());
      else if (type == 'x' && !parse_pax(meta, next_path, next_link, next_size)) return broken();
      continue;  // global headers carry nothing this reader uses
    }

    std::string name = next_path ? *next_path : field(h, 100);
    if (!next_path && posix && h[345] != '\0') name = field(h + 345, 155) + "/" + name;
    const std::string link = next_link ? *next_link : field(h + 157, 100);
    const uint64_t size = next_size ? *next_size : *hsize;
    next_path.reset();
    next_link.reset();
    next_size.reset();

    auto parts = components(name);
    if (!parts) return refused(name);
    auto mode = octal(h + 100, 8);
    if (!mode) return broken();

    const bool regular = type == '0' || type == '\0' || type == '7';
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
      if (::mkdirat(parent->get(), leaf, 0755) != 0) {
        struct stat st;
        if (errno != EEXIST || ::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return refused(name);
      }
      if (!r.skip(padded(size))) return broken();
      continue;
    }
    if (type == '2') {
      if (!link_stays_inside(*parts, link)) return refused(name);
      if (::symlinkat(link.c_str(), parent->get(), leaf) != 0) return refused(name);
      continue;
    }
    if (!regular) return refused(name);  // hard links, devices, pipes and the like

    total += size;
    if (total > limits.max_total_bytes) return Fail(std::string("Das Update-Paket ist zu groß."));
    // Owner may always read and write; set-id and sticky bits are dropped.
    const mode_t m = static_cast<mode_t>((*mode & 0755) | 0600);
    Fd out(::openat(parent->get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
    if (!out) return errno == EEXIST || errno == ELOOP ? refused(name) : write_failed();
    uint64_t left = size;
    while (left > 0) {
      size_t k = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      if (!r.read(buf.data(), k)) return broken();
      if (!write_all(out.get(), buf.data(), k)) return write_failed();
      left -= k;
    }
    if (::fchmod(out.get(), m) != 0 || ::fsync(out.get()) != 0) return write_failed();
    if (!r.skip(padded(size) - size)) return broken();
  }
  if (::syncfs(root.get()) != 0) return write_failed();
  return {};
}

}  // namespace quorvel::updater

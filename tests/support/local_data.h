// Helpers for the local-data tests: temporary folders, a raw row writer, a folder that refuses
// removals and a reader of the log lines written since a point in the test.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "json.h"
#include "logging_setup.h"
#include "support/temp_dir.h"

namespace quorvel::db::testing {

using quorvel::test::TempDir;

inline void write_bytes(const std::filesystem::path& p, size_t bytes, char fill = 'x') {
  std::ofstream f(p, std::ios::binary);
  f << std::string(bytes, fill);
}

// The log lines emitted after construction, as parsed JSON objects.
class LogTail {
 public:
  LogTail() {
    dir();
    mark();
  }
  void mark() {
    if (auto* l = logging::installed()) l->flush_for_tests();
    offsets_.clear();
    for (auto& e : std::filesystem::directory_iterator(dir()))
      offsets_[e.path()] = std::filesystem::file_size(e.path());
  }
  std::vector<Json> events() const {
    if (auto* l = logging::installed()) l->flush_for_tests();
    std::vector<Json> out;
    for (auto& e : std::filesystem::directory_iterator(dir())) {
      std::ifstream f(e.path(), std::ios::binary);
      auto it = offsets_.find(e.path());
      if (it != offsets_.end()) f.seekg(std::streamoff(it->second));
      std::string line;
      while (std::getline(f, line))
        if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    }
    return out;
  }
  // Events with this message, their fields objects.
  std::vector<Json> named(const std::string& message) const {
    std::vector<Json> out;
    for (const Json& j : events())
      if (j.is_object() && j["fields"].value("message", "") == message) {
        Json f = j["fields"];
        f["level"] = j["level"];
        f["target"] = j["target"];
        out.push_back(f);
      }
    return out;
  }
  // Messages of every event, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Json& j : events())
      if (j.is_object()) out.push_back(j["fields"].value("message", ""));
    return out;
  }

 private:
  // One folder per test process (ctest runs each test in its own), removed when the process ends.
  static const std::filesystem::path& dir() {
    static const TempDir d;
    static const bool installed = [] {
      if (!logging::installed()) logging::install(d.path());
      return true;
    }();
    (void)installed;
    return d.path();
  }
  std::map<std::filesystem::path, uintmax_t> offsets_;
};

// A row written with raw SQL, so tests can store any text in any column.
struct RawRow {
  std::string id;
  std::string state = "recorded";
  std::string local_path = "";
  std::string started_at = "2026-05-27T09:14:03.250+00:00";
  std::optional<std::string> remote_id;
  std::optional<std::string> error_message;
  std::optional<std::string> updated_at;  // SQL expression, e.g. "datetime('now','-9 days')"
};

inline void insert_raw(Pool& pool, const RawRow& r) {
  Params p{r.id, r.state, r.local_path, r.started_at};
  p.push_back(r.remote_id ? Param(*r.remote_id) : Param(nullptr));
  p.push_back(r.error_message ? Param(*r.error_message) : Param(nullptr));
  std::string sql =
      "INSERT INTO recordings (id, state, local_path, started_at, remote_id, error_message, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, " +
      r.updated_at.value_or("CURRENT_TIMESTAMP") + ")";
  auto res = pool.execute(sql, p);
  if (!res) throw std::runtime_error(res.error().text());
}

// While it lives, no entry of `dir` can be removed (nor one added), as in a folder made read-only
// for a moment: root, whom permissions do not stop, gets the folder marked immutable; anyone else
// gets it read-only. `refusing()` is false where neither can be set.
class RemovalRefused {
 public:
  explicit RemovalRefused(std::filesystem::path dir) : dir_(std::move(dir)) { refusing_ = set(true); }
  ~RemovalRefused() { lift(); }
  RemovalRefused(const RemovalRefused&) = delete;
  RemovalRefused& operator=(const RemovalRefused&) = delete;
  bool refusing() const { return refusing_; }
  void lift() {
    if (refusing_) refusing_ = !set(false);
  }
  void again() {
    if (!refusing_) refusing_ = set(true);
  }

 private:
  bool set(bool refuse) {
    if (::geteuid() != 0) return ::chmod(dir_.c_str(), refuse ? 0555 : 0755) == 0;
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = refuse ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  bool refusing_ = false;
};

}  // namespace quorvel::db::testing

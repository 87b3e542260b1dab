// A real full disk: the recordings folder of the host harness on a small tmpfs, filled by the
// recording itself or before it starts. Needs the right to mount (root, as in CI); skips without.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "db/db.h"
#include "db/recordings.h"
#include "support/eventually.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;

// Reads four bytes at off as a uint32_t in host byte order. A buffer too short for them gives 0,
// so an empty file compares as 0 instead of being read past its end.
uint32_t u32(const std::string& b, size_t off) {
  uint32_t v = 0;
  if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
  return v;
}

// A tmpfs of `size` mounted on `dir` for as long as it lives.
class SmallDisk {
 public:
  // Mounting needs privileges. On failure the constructor keeps strerror(errno) for the skip
  // message instead of throwing, and mounted() stays false.
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string opts = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts lazily, so the unmount goes through even while files on the tmpfs are
    // still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Writes a file until the disk refuses more.
  void fill() const {
    std::ofstream f(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Flushing each 4096-byte block makes a refused write show at once instead of at close. The
    // loop stops at the first block the disk will not take.
    while (f.write(block.data(), std::streamsize(block.size())) && f.flush()) {
    }
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

size_t count_of(const std::string& log, const std::string& message) {
  size_t n = 0;
  // Counts the log entries whose message field equals message exactly. Moving on one character
  // past each hit counts every entry once.
  for (size_t at = 0; (at = log.find("\"message\":\"" + message + "\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string logs_of(const fs::path& data) {
  std::string out;
  // Joins every file in the logs folder, in directory iteration order.
  for (const auto& e : fs::directory_iterator(data / "logs")) out += read_file(e.path());
  return out;
}

TEST(RecordingFullDisk, ARecordingEndsWhenTheDiskIsFullAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    bool full_at_start;
  } cases[] = {
      {"filled by the recording itself", false},
      {"full before the recording starts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "d";
    SmallDisk disk(data / "recordings", "256k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (" << disk.error() << "); needs root";
    // Filled before the harness starts, so the recording's first write to the folder is refused.
    if (c.full_at_start) disk.fill();

    HarnessProcess h({.data_dir = data, .audio = "fake", .hold_uploads = true});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    const Json started = h.call("recording_start", {{"captureSystemAudio", false}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"]["recordingId"];

    // The fake microphone fills 256 KiB in about eight seconds.
    auto why = h.wait_event("recording:interrupted", std::chrono::seconds(60));
    ASSERT_TRUE(why) << "the recording went on";
    EXPECT_EQ((*why)["payload"]["id"], id);
    EXPECT_EQ((*why)["payload"]["reason"], "disk_full");
    ASSERT_TRUE(h.wait_event("recording:awaiting_consent"));
    EXPECT_EQ(h.call("recording_current")["ok"], Json(nullptr));

    auto pool = db::open(data / "quorvel.db");
    ASSERT_TRUE(pool);
    auto row = db::recordings::get(*pool, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state.text(), "awaiting_consent");
    const std::string wav = read_file((*row)->local_path);
    // A file shorter than the header counts as 0 data bytes, so the stored size must then be 0 as
    // well.
    const uint64_t data_bytes = wav.size() >= 44 ? wav.size() - 44 : 0;
    EXPECT_EQ((*row)->audio_size_bytes, int64_t(data_bytes));
    if (c.full_at_start) {
      // With the disk full from the start, not even the 44-byte header is written and the file
      // stays empty.
      EXPECT_EQ(wav.size(), 0u);
    } else {
      EXPECT_GT(wav.size(), 200u * 1024);
      EXPECT_EQ(u32(wav, 40), data_bytes);
      // Offset 40 holds the data size and offset 4 the RIFF size, which is 36 plus the data size.
      // Both must match the bytes on disk, even though the last write was refused.
      EXPECT_EQ(u32(wav, 4), 36 + data_bytes);
    }
    EXPECT_TRUE(eventually(
        [&] { return h.call("harness:tray")["ok"]["tooltip"] == "Quorvel \u2014 Fehler bei einer Aufnahme"; }));

    std::string log;
    // The log is assigned inside the lambda, so the exact counts below use the last read, the one
    // in which the interruption appeared.
    ASSERT_TRUE(eventually([&] { return count_of(log = logs_of(data), "recording.interrupted") > 0; }));
    EXPECT_EQ(count_of(log, "recording.interrupted"), 1u);
    // At most one dropped frame may be logged once the disk is full.
    EXPECT_LE(count_of(log, "audio.frame.dropped"), 1u);
    EXPECT_EQ(count_of(log, "recording.auto_stop.failed"), 0u);
    EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
  }
}

}  // namespace
}  // namespace quorvel::test

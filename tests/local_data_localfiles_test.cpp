/*
 * Tests the localfiles helpers directly on a temporary folder: removing a recording's WAV and Ogg
 * pair, sweeping audio files that no kept path names, and pruning old log files. A LogTail
 * captures the structured log, and mark() starts a fresh view so each check sees only what the
 * call before it reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "localfiles.h"
#include "support/local_data.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using db::testing::LogTail;
using db::testing::TempDir;
using db::testing::write_bytes;

// Sorted, so the comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoveRecordingFiles, DeletesWavAndOggAndIgnoresMissingOnes) {
  TempDir dir;
  LogTail log;
  write_bytes(dir / "a.wav", 10);
  write_bytes(dir / "a.ogg", 10);
  write_bytes(dir / "b.ogg", 10);
  // The return value counts files actually removed. a.wav and a.ogg give 2, b.ogg alone gives 1,
  // and a missing pair or an empty path give 0, with nothing logged.
  EXPECT_EQ(localfiles::remove_recording_files((dir / "a.wav").string()), 2u);
  EXPECT_EQ(localfiles::remove_recording_files((dir / "b.wav").string()), 1u);  // WAV already gone
  EXPECT_EQ(localfiles::remove_recording_files((dir / "c.wav").string()), 0u);
  EXPECT_EQ(localfiles::remove_recording_files(""), 0u);
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_TRUE(log.messages().empty());

  // A deletion that fails for another reason is logged and the Ogg copy is still tried.
  fs::create_directory(dir / "d.wav");
  // d.wav is a non-empty directory, so its removal fails with an OS error and a warning. d.ogg is
  // still removed, giving a count of 1.
  write_bytes(dir / "d.wav" / "inside", 1);
  write_bytes(dir / "d.ogg", 1);
  EXPECT_EQ(localfiles::remove_recording_files((dir / "d.wav").string()), 1u);
  auto failed = log.named("localfiles.remove_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["path"], (dir / "d.wav").string());
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("(os error 39)"), std::string::npos) << failed[0];
}

// orphan.wav and orphan.ogg are removed. The directory folder.wav, the link link.wav, UPPER.WAV,
// ".wav" and the other extensions stay. A kept WAV path also protects its Ogg copy, even when the
// WAV is absent, as with kept-ogg-only.
TEST(SweepOrphans, KeepsListedFilesTheirOggCopiesAndForeignFiles) {
  TempDir dir;
  LogTail log;
  for (const char* n : {"keep.wav", "keep.ogg", "kept-ogg-only.ogg", "orphan.wav", "orphan.ogg", "UPPER.WAV",
                        "notes.txt", ".wav", "noext", "b.mp3"})
    write_bytes(dir / n, 3);
  fs::create_directory(dir / "folder.wav");
  fs::create_symlink(dir / "keep.wav", dir / "link.wav");
  const std::vector<std::string> keep = {(dir / "keep.wav").string(), (dir / "kept-ogg-only.wav").string()};
  EXPECT_EQ(localfiles::sweep_orphans(dir.path(), keep), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".wav", "UPPER.WAV", "b.mp3", "folder.wav", "keep.ogg", "keep.wav",
                                      "kept-ogg-only.ogg", "link.wav", "noext", "notes.txt"}));
  auto removed = log.named("localfiles.orphan_removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["target"], "quorvel_desktop_lib::localfiles");

  // An empty list sweeps every audio file; a missing folder gives 0 quietly.
  EXPECT_EQ(localfiles::sweep_orphans(dir.path(), {}), 3u);
  log.mark();
  EXPECT_EQ(localfiles::sweep_orphans(dir / "missing", {}), 0u);
  EXPECT_TRUE(log.messages().empty());
}

// Only names starting with the exact, case-sensitive prefix count, and only when older than the
// period. Exactly one day old is kept at 1 day, while one nanosecond more is pruned. A future time
// is never old.
TEST(PruneLogs, DeletesOnlyOldFilesWithTheLogPrefix) {
  TempDir dir;
  LogTail log;
  const auto now = fs::file_time_type::clock::now();
  const auto day = std::chrono::hours(24);
  struct F {
    const char* name;
    fs::file_time_type::duration age;
    bool pruned_at_1_day;
  } files[] = {
      {"quorvel.log.2026-01-01", 3 * day, true},
      {"quorvel.log", day + std::chrono::nanoseconds(1), true},
      {"quorvel.log.exact", day, false},
      {"quorvel.log.young", day - std::chrono::seconds(1), false},
      {"quorvel.log.future", -day, false},
      {"Quorvel.log.old", 3 * day, false},
      {"other.log", 3 * day, false},
  };
  for (const F& f : files) {
    write_bytes(dir / f.name, 5);
    fs::last_write_time(dir / f.name, now - f.age);
  }
  // A period of 0 removes nothing and logs nothing, like 7 days here, so 0 turns log pruning off.
  EXPECT_EQ(localfiles::prune_logs(dir.path(), 0, now), 0u);
  EXPECT_EQ(localfiles::prune_logs(dir.path(), 7, now), 0u);
  EXPECT_TRUE(log.messages().empty());
  // At 1 day only the dated 3-day-old file and the bare prefix file go. One summary line reports
  // the count and the period.
  EXPECT_EQ(localfiles::prune_logs(dir.path(), 1, now), 2u);
  for (const F& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.pruned_at_1_day) << f.name;
  auto summary = log.named("localfiles.logs_pruned");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["removed"], 2);
  EXPECT_EQ(summary[0]["retention_days"], 1);
  EXPECT_EQ(localfiles::prune_logs(dir / "missing", 1), 0u);
  EXPECT_EQ(localfiles::prune_logs(dir.path(), 4294967295u), 0u);  // no overflow on huge periods
}

}  // namespace
}  // namespace quorvel

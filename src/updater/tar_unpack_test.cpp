/*
 * Tests unpack_tar through a Rig that gives each case a fresh temporary folder with the
 * destination nested inside "box", so anything written outside the destination shows up as a
 * second entry in "box". The tests cover accepted entries and their contents, links and modes;
 * entries refused for leaving the folder or for being of another kind; damaged archives and the
 * size and entry limits; and names carried by GNU long-name and pax extended headers.
 */
#include "updater/tar_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "support/update_package.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_tar;
using testing::TarEntry;

struct Rig {
  test::TempDir tmp;
  // Two levels deep so that "box" holds only "dest" unless an entry escapes one level, and "tmp"
  // catches an escape of two.
  fs::path dest = tmp / "box" / "dest";
  fs::path archive = tmp / "pkg.tar";
  Rig() { fs::create_directories(dest); }
  // Each call overwrites the archive file with `bytes` before unpacking into the same destination.
  tl::expected<void, std::string> unpack(const std::string& bytes, UnpackLimits l = {}) {
    test::write_file(archive, bytes);
    return unpack_tar(archive, dest, l);
  }
};

TEST(TarUnpack, TakesFilesFoldersAndInnerLinks) {
  Rig r;
  auto ok = r.unpack(make_tar({
      {.name = "./", .type = '5', .mode = 0755},
      {.name = "./bin/", .type = '5', .mode = 0755},
      {.name = "bin/quorvel", .data = "#!/bin/sh\n", .mode = 04755},
      {.name = "lib/deep/libx.so.1", .data = std::string(70'000, 'x')},  // folders not listed first
      {.name = "lib/deep/libx.so", .type = '2', .link = "libx.so.1"},
      {.name = "lib/up", .type = '2', .link = "../bin/quorvel"},
      {.name = "empty", .data = ""},
  }));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test::read_file(r.dest / "bin/quorvel"), "#!/bin/sh\n");
  EXPECT_EQ(fs::file_size(r.dest / "lib/deep/libx.so.1"), 70'000u);
  EXPECT_EQ(fs::read_symlink(r.dest / "lib/deep/libx.so"), "libx.so.1");
  // "lib/up" resolves to "bin/quorvel" inside the destination, so reading through the link yields
  // the script's bytes.
  EXPECT_EQ(test::read_file(r.dest / "lib/up"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(r.dest / "empty"));
  struct stat st;
  ASSERT_EQ(::stat((r.dest / "bin/quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // executable, set-id bit dropped
}

TEST(TarUnpack, RefusesWhatReachesOutsideOrIsNoPlainEntry) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // "through another link" needs the links resolved step by step: from a/b, "up" is a, so
  // up/../../x means a, then dest, then the folder above it.
  const std::vector<Case> cases = {
      {"absolute path", {{.name = "/tmp/qv-evil", .data = "x"}}},
      {"parent step", {{.name = "../evil", .data = "x"}}},
      {"parent step inside", {{.name = "a/../../evil", .data = "x"}}},
      {"link to an absolute path", {{.name = "etc", .type = '2', .link = "/etc"}}},
      {"link climbing out", {{.name = "a/out", .type = '2', .link = "../../evil"}}},
      {"link climbing out through another link",
       {{.name = "a/b/", .type = '5'},
        {.name = "a/b/up", .type = '2', .link = ".."},
        {.name = "a/b/out", .type = '2', .link = "up/../../x"}}},
      {"write through an inner link",
       {{.name = "sub/", .type = '5'}, {.name = "lnk", .type = '2', .link = "sub"}, {.name = "lnk/x", .data = "x"}}},
      {"write onto a link", {{.name = "f", .type = '2', .link = "g"}, {.name = "f", .data = "x"}}},
      {"hard link", {{.name = "h", .type = '1', .link = "/etc/passwd"}}},
      {"character device", {{.name = "tty", .type = '3'}}},
      {"fifo", {{.name = "p", .type = '6'}}},
      {"same file twice", {{.name = "f", .data = "1"}, {.name = "f", .data = "2"}}},
  };
  for (const auto& c : cases) {
    Rig r;
    auto res = r.unpack(make_tar(c.entries));
    ASSERT_FALSE(res) << c.what;
    // Every refusal here must use the wording for a disallowed entry, which tells these cases
    // apart from the damaged-archive text checked below.
    EXPECT_NE(res.error().find("unzulässigen Eintrag"), std::string::npos) << c.what << ": " << res.error();
    // Nothing landed beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(r.tmp / "box"), fs::directory_iterator()), 1) << c.what;
    // "../evil" and "a/../../evil" would land in "box"; this looks one level higher as well.
    EXPECT_FALSE(fs::exists(r.tmp / "evil")) << c.what;
  }
}

TEST(TarUnpack, RefusesDamagedArchivesAndLimits) {
  const std::string good = make_tar({{.name = "a", .data = std::string(3000, 'a')}, {.name = "b", .data = "b"}});
  std::string bad_sum = good;
  bad_sum[0] = 'z';
  // Truncated inside the first file's contents, short by 1024 bytes, a changed first name byte
  // that breaks the header checksum, and an empty file: each must count as damaged.
  const std::string cases[] = {good.substr(0, 2000), good.substr(0, good.size() - 1024), bad_sum, ""};
  for (const auto& bytes : cases) {
    Rig r;
    auto res = r.unpack(bytes);
    ASSERT_FALSE(res) << bytes.size();
    EXPECT_NE(res.error().find("unvollständig oder beschädigt"), std::string::npos) << res.error();
  }
  Rig big;
  // The contents total 3001 bytes (3000 + 1), one more than the limit.
  EXPECT_FALSE(big.unpack(good, UnpackLimits{.max_total_bytes = 3000}));
  Rig many;
  // Two entries against a limit of one.
  EXPECT_FALSE(many.unpack(good, UnpackLimits{.max_entries = 1}));
}

TEST(TarUnpack, ReadsLongNamesAndExtendedHeaders) {
  const std::string long_name = std::string(120, 'd') + "/file";
  // A pax record is "<length> key=value\n" where the length counts its own digits; for "path" and
  // "../evil" the text after the number is 14 bytes, 15 fails (2 + 14 = 16), so the loop settles
  // on 16.
  auto pax = [](const std::string& key, const std::string& value) {
    std::string rec = " " + key + "=" + value + "\n";
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return std::to_string(len) + rec;
  };
  Rig r;
  auto ok = r.unpack(make_tar({
      {.name = "././@LongLink", .type = 'L', .data = long_name + std::string(1, '\0')},
      {.name = "short", .data = "gnu"},
      {.name = "PaxHeaders/x", .type = 'x', .data = pax("path", "pax/" + long_name)},
      {.name = "short2", .data = "pax"},
  }));
  ASSERT_TRUE(ok) << ok.error();
  // The long-name entry's text replaces the following header's name "short", and the pax path
  // replaces "short2".
  EXPECT_EQ(test::read_file(r.dest / long_name), "gnu");
  EXPECT_EQ(test::read_file(r.dest / "pax" / long_name), "pax");

  Rig evil;
  // A pax path is checked like any name, whatever the following header itself names.
  auto res = evil.unpack(make_tar(
      {{.name = "PaxHeaders/x", .type = 'x', .data = pax("path", "../evil")}, {.name = "harmless", .data = "x"}}));
  ASSERT_FALSE(res);
  EXPECT_FALSE(fs::exists(evil.tmp / "box" / "evil"));
}

}  // namespace
}  // namespace quorvel::updater

/*
 * Tests the system file layer against the real file system. One test checks how each Create mode
 * treats a file that already holds "old" and a symbolic link to it. The other checks that a write
 * at an offset leaves the file position at the end, and that stat and reads then see the combined
 * bytes. Each case gets a fresh TempDir, so no case sees another's file.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(SystemFiles, CreateModesOnAnExistingFileAndALink) {
  struct Case {
    Create how;
    const char* name;
    int error;          // 0: opened
    const char* after;  // the file's bytes after writing "new"
  } cases[] = {
      {Create::Truncate, "file", 0, "new"},
      {Create::Append, "file", 0, "oldnew"},
      {Create::New, "file", EEXIST, "old"},
      {Create::New, "link", EEXIST, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "file", "old");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    auto f = system_files().create(dir / c.name, c.how, 0600);
    // A failed create ends the case here, before errno is compared with a value set by some later
    // call.
    ASSERT_EQ(f != nullptr, c.error == 0);
    if (f) EXPECT_TRUE(f->write_all("new"));
    else EXPECT_EQ(errno, c.error);
    // In the link case the target is read: Create::New refuses the link itself with EEXIST, and
    // the target keeps "old".
    EXPECT_EQ(read_file(dir / "file"), c.after);
  }
}

TEST(SystemFiles, WritesAtAnOffsetAndReadsToTheEnd) {
  TempDir dir;
  auto out = system_files().create(dir / "f", Create::New, 0600);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all("abcdef"));
  // Overwrites bytes 1 and 2: "abcdef" becomes "aXYdef", and the "g" then lands at the end, giving
  // "aXYdefg" of size 7.
  ASSERT_TRUE(out->write_at(1, "XY", 2));
  ASSERT_TRUE(out->write_all("g"));  // the file position stayed at the end
  auto in = system_files().open(dir / "f");
  ASSERT_TRUE(in);
  FileInfo info;
  ASSERT_TRUE(in->stat(info));
  EXPECT_EQ(info.size, 7u);
  EXPECT_FALSE(info.folder);
  // One byte more than is read, and zeroed, so the 7 bytes end in a terminator for EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_TRUE(in->read_exact(buf, 7));
  EXPECT_STREQ(buf, "aXYdefg");
  // At the end of the file, even one more byte cannot be read exactly.
  EXPECT_FALSE(in->read_exact(buf, 1));
  EXPECT_FALSE(system_files().open(dir / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace quorvel::platform

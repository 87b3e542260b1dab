// scripts/test-session, which every desktop test runs in: its private session lives in a folder
// under the caller's temporary folder and is gone once the command has ended.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

TEST(TestSession, KeepsItsFolderInTheCallersTemporaryFolder) {
  quorvel::test::TempDir tmp;
  // A session of its own (not the one this test may run in), told the temporary folder to use.
  const std::string command = "env -u QV_IN_DBUS TMPDIR='" + tmp.path().string() + "' '" + QV_SOURCE_DIR +
                              "/scripts/test-session' sh -c 'printf %s \"$TMPDIR\"; exit 7' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The session's own temporary folder lies in a folder of its own under the one it was given ...
  const fs::path inner(out);
  EXPECT_EQ(inner.parent_path().parent_path(), tmp.path()) << out;
  EXPECT_EQ(inner.parent_path().filename().string().rfind("qv-session.", 0), 0u) << out;
  // ... which is gone afterwards.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace

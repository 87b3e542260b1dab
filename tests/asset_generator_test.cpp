// The build's page-table generator on page builds of the right and of a wrong shape.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// The generator is looked for next to the app binary whose path the build passes in QV_APP_PATH.
const fs::path kGenerator = fs::path(QV_APP_PATH).parent_path() / "embed_assets";

struct GenRun {
  // Exit status of the generator, or -1 when it did not exit normally.
  int code;
  std::string out;   // the generated source
  std::string errs;  // the generator's messages
};

// Rebuilds dist from nothing on each call so a file from the previous case cannot linger, and
// deletes out.cpp first so a failed run cannot leave an old output to be read; the generator runs
// through the shell with quoted paths and its messages sent to errs.
GenRun generate(const TempDir& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir / "dist");
  for (const auto& [path, bytes] : files) {
    fs::create_directories((dir / "dist" / path).parent_path());
    test::write_file(dir / "dist" / path, bytes);
  }
  fs::remove(dir / "out.cpp");
  std::string cmd = kGenerator.string() + " --page '" + (dir / "dist").string() + "' '" + (dir / "out.cpp").string() +
                    "' 2>'" + (dir / "errs").string() + "'";
  int rc = std::system(cmd.c_str());
  GenRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, "", test::read_file(dir / "errs")};
  if (fs::exists(dir / "out.cpp")) r.out = test::read_file(dir / "out.cpp");
  return r;
}

// The accepted shape: index.html, one module entry script, one style sheet and one chunk that the
// entry imports.
const std::map<std::string, std::string> kPage = {
    {"index.html", "<script type=module src=/assets/index-P1.js></script><link href=/assets/index-S1.css>"},
    {"assets/index-P1.js", "import('./ask-L1.js')"},
    {"assets/index-S1.css", "a{}"},
    {"assets/ask-L1.js", "export function ask(){}"},
};

TEST(AssetGenerator, EmbedsExactlyThePagesFourFilesWithTheChunksDigestFirst) {
  TempDir dir;
  GenRun ok = generate(dir, kPage);
  ASSERT_EQ(ok.code, 0) << ok.errs;
  for (const char* path :
       {"\"/index.html\"", "\"/assets/index-P1.js\"", "\"/assets/index-S1.css\"", "\"/assets/ask-L1.js\""})
    EXPECT_NE(ok.out.find(path), std::string::npos) << path;
  // SHA-256 of "export function ask(){}", then of "import('./ask-L1.js')".
  auto chunk = ok.out.find("'sha256-");
  ASSERT_NE(chunk, std::string::npos);
  // Searching on from the first match finds the second digest; a third search must find nothing.
  auto page = ok.out.find("'sha256-", chunk + 1);
  ASSERT_NE(page, std::string::npos);
  EXPECT_EQ(ok.out.find("'sha256-", page + 1), std::string::npos);  // two digests
  // 53 characters span the quoted token: a quote and "sha256-" (8), 44 base64 characters for 32
  // bytes, and the closing quote.
  EXPECT_EQ(ok.out.substr(chunk, 53), "'sha256-xZEPrlBkIgNRpyO6T/dIPRd1x46hsNCF0hFNku4VMhw='");

  // with adds or replaces one file in a copy of kPage, and without removes one, so each wrong case
  // differs from the good page in one place.
  auto with = [&](std::string path, std::string bytes) {
    auto f = kPage;
    f[path] = bytes;
    return f;
  };
  auto without = [&](const std::string& path) {
    auto f = kPage;
    f.erase(path);
    return f;
  };
  const std::map<std::string, std::string> wrong[] = {
      with("favicon.svg", "<svg/>"),      // a fifth file
      with("assets/vendor-V1.js", "x"),   // a third script
      with("assets/more-M1.css", "b{}"),  // a second style sheet
      without("assets/index-S1.css"),
      without("assets/ask-L1.js"),
      without("index.html"),
      with("index.html", "<script src=/assets/index-P1.js></script><script src=/assets/ask-L1.js></script>"),
  };
  // Every wrong shape must exit 1, write no output file and begin its messages with the tool's
  // name.
  for (const auto& files : wrong) {
    GenRun r = generate(dir, files);
    EXPECT_EQ(r.code, 1) << r.errs;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.errs.rfind("embed_assets: ", 0), 0u) << r.errs;
  }
}

}  // namespace
}  // namespace quorvel

// quorvel-install ROOT VERSION PROGRAM: installs PROGRAM, a build of VERSION, into the install folder
// ROOT as the version that starts (scripts/install-program runs it).
#include <cstdio>
#include <filesystem>
#include <string>

#include "updater/install.h"

int main(int argc, char** argv) {
  if (argc != 4 || !std::filesystem::path(argv[1]).is_absolute()) {
    std::fprintf(stderr, "usage: quorvel-install ROOT VERSION PROGRAM (ROOT an absolute path)\n");
    return 2;
  }
  const quorvel::updater::InstallPaths paths{argv[1]};
  const std::string version = argv[2];
  auto done = quorvel::updater::install_build(paths, argv[3], version);
  if (!done) {
    std::fprintf(stderr, "quorvel-install: %s\n", done.error().c_str());
    return 1;
  }
  // The program that `current` names starts: what failed after the switch does not stop it.
  for (const auto& w : done->warnings) std::fprintf(stderr, "quorvel-install: warning: %s\n", w.c_str());
  const std::string folder = (paths.root / "versions" / done->starts).string();
  if (done->starts != version) {
    std::fprintf(stderr,
                 "quorvel-install: the verified update %s (newer than the build, %s) starts from %s; the build is %s\n",
                 done->starts.c_str(), version.c_str(), folder.c_str(), argv[3]);
  } else if (!done->installed) {
    std::fprintf(stderr, "quorvel-install: %s holds the verified release %s; it starts instead of the build\n",
                 folder.c_str(), version.c_str());
  }
  return 0;
}

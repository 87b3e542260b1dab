// quorvel-install [--wait SECONDS] ROOT VERSION PROGRAM: installs PROGRAM, a build of VERSION, into the
// install folder ROOT as the version that starts (scripts/install-program runs it). While another copy
// of the program holds the folder's lock it waits, SECONDS at most (30 by default), and says so.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/install.h"

int main(int argc, char** argv) {
  std::chrono::steady_clock::duration wait = quorvel::updater::kInstallLockWait;
  if (argc > 2 && std::string_view(argv[1]) == "--wait") {
    char* end = nullptr;
    const long s = std::strtol(argv[2], &end, 10);
    const bool valid = *argv[2] != '\0' && *end == '\0' && s >= 0;
    wait = std::chrono::seconds(s);
    argc = valid ? argc - 2 : 0;
    argv += 2;
  }
  if (argc != 4 || !std::filesystem::path(argv[1]).is_absolute()) {
    std::fprintf(stderr, "usage: quorvel-install [--wait SECONDS] ROOT VERSION PROGRAM (ROOT an absolute path)\n");
    return 2;
  }
  quorvel::updater::InstallPaths paths{argv[1]};
  paths.lock.wait = wait;
  paths.lock.on_wait = [&](const quorvel::platform::LockHolder& holder) {
    std::fprintf(stderr, "quorvel-install: %s is changing the install folder %s; waiting for it, up to %lld s\n",
                 quorvel::updater::holder_text(holder).c_str(), paths.root.c_str(),
                 static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count()));
  };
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

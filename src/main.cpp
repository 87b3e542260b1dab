// The program's entry: process-wide settings, then the host's run() with the desktop shell.
#include <curl/curl.h>
#include <sys/stat.h>

#include <csignal>
#ifdef QUORVEL_TEST_BUILD
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#endif

#include "audio/host.h"
#include "lib.h"
#include "platform/services.h"
#include "session_store/backend.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A peer closing a socket must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Recordings, the database and logs are private to the user.
  umask(077);
  quorvel::Platform platform;
  platform.audio = quorvel::audio::make_pulse_host();
  platform.credentials = quorvel::session_store::make_secret_service_backend();
  // Made here, on the thread of the desktop's main loop, so that it follows changed proxy settings.
  platform.proxy = quorvel::platform::desktop_proxy_resolver();
#ifdef QUORVEL_TEST_BUILD
  // The test build may trust the tests' own authority as well, to reach their local server.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ca-file") != 0) continue;
    std::ifstream f(argv[i + 1], std::ios::binary);
    std::stringstream pem;
    if (f) pem << f.rdbuf();
    if (!f || pem.str().empty()) {
      std::fprintf(stderr, "quorvel: cannot read %s\n", argv[i + 1]);
      return 2;
    }
    platform.extra_ca_pem = pem.str();
  }
#endif
  quorvel::run(quorvel::shell::make_gtk_shell(argc, argv), std::move(platform));
}

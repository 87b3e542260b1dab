// The program's entry: process-wide settings, then the host's run() with the desktop shell.
#include <curl/curl.h>
#include <sys/stat.h>

#include <csignal>

#include "lib.h"
#include "platform.h"
#include "session_store/backend.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A peer closing a socket must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Recordings, the database and logs are private to the user.
  umask(077);
  quorvel::Platform platform;
  platform.credentials = quorvel::session_store::make_secret_service_backend();
  quorvel::run(quorvel::shell::make_gtk_shell(argc, argv), std::move(platform));
}

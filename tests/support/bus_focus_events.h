// Focus changes on the session's accessibility bus, heard by a small client (the bus starts on
// demand; the test session keeps programs off it unless they are told otherwise: NO_AT_BRIDGE=0).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace quorvel::test {

class BusFocusEvents {
 public:
  explicit BusFocusEvents(const std::filesystem::path& file) : file_(file) {
    const std::string script = (std::filesystem::path(QV_SOURCE_DIR) / "tests/support/atspi_focus_events.py").string();
    std::string python = "/usr/bin/python3", path = file.string();
    char* args[] = {python.data(), const_cast<char*>(script.c_str()), path.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, args, environ) != 0) pid_ = -1;
  }
  ~BusFocusEvents() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  BusFocusEvents(const BusFocusEvents&) = delete;
  BusFocusEvents& operator=(const BusFocusEvents&) = delete;

  // False when the accessibility client (python3-gi, gir1.2-atspi-2.0) is not installed.
  static bool available() {
    return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")' 2>/dev/null") == 0;
  }
  bool ready() const {
    return pid_ > 0 && eventually([&] { return text().find("ready\n") != std::string::npos; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(50));
  }
  // The focus gains heard so far, one line each: the process, the role and the name of the object.
  std::vector<std::string> gains() const {
    std::vector<std::string> out;
    std::istringstream lines(text());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("object:state-changed:focused 1 ", 0) == 0) out.push_back(l);
    return out;
  }

 private:
  std::string text() const {
    std::ifstream f(file_, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test

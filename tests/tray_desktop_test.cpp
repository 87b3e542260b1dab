// The real program's tray and hot key on the test session's X display and session bus: the
// indicator exports its menu over D-Bus (com.canonical.dbusmenu) even without a tray host, so the
// test reads and clicks it there, and presses keys with xdotool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/recordings.h"
#include "support/eventually.h"
#include "support/tray_menu.h"
#include "support/webdriver.h"

namespace {
namespace fs = std::filesystem;
using quorvel::test::labels;
using quorvel::test::MenuEntry;

constexpr auto kDeadline = std::chrono::seconds(60);

// A live (not yet ended) process in process group `group`.
bool group_alive(pid_t group) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    FILE* f = fopen((e.path() / "stat").c_str(), "rb");
    if (!f) continue;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* rest = strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest && sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z' &&
        state != 'X')
      return true;
  }
  return false;
}

// The program in a process group of its own, with its data in a fresh folder of the session's
// temporary folder; the web view's helper processes, which write into that folder, belong to the
// group as well.
class Program : public quorvel::test::TrayMenu {
 public:
  explicit Program(const std::vector<std::string>& args = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::string tmpl = (fs::temp_directory_path() / "qv-tray-XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    std::vector<char*> argv = {const_cast<char*>(QV_APP_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      setenv("XDG_DATA_HOME", dir_.c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const std::string log = (dir_ / "out.log").string();
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      execv(QV_APP_PATH, argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  // The ended program stays unreaped until here, so that its number, which names the group, is not
  // given to another process while the group is ended.
  ~Program() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      quorvel::test::eventually([&] { return !group_alive(pid_); }, kDeadline, std::chrono::milliseconds(50));
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path data_dir() const { return dir_ / "com.quorvel.desktop"; }

  // The program's connection on the bus: the unique name whose process is ours.
  bool find_name() {
    return find([&](pid_t pid) { return pid == pid_; });
  }

  // Waits for the program's end; its wait status, or -1.
  int wait_end() {
    int status = -1;
    wait_for([&] { return ended(status); });
    return status;
  }
  // Waits for the program's exit; its exit status, or -1.
  int wait_exit() {
    const int status = wait_end();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Clicks the entry until the program has ended, as a rebuild in between drops a click; the wait
  // status, or -1.
  int click_until_end(const std::string& label) {
    int status = -1;
    wait_for([&] {
      if (ended(status)) return true;
      click_once(label);
      return false;
    });
    return status;
  }
  pid_t pid() const { return pid_; }

  std::vector<quorvel::db::RecordingRow> rows() {
    auto pool = quorvel::db::open(data_dir() / "quorvel.db");
    if (!pool) return {};
    auto r = quorvel::db::recordings::list_recent(*pool, 100);
    return r ? *r : std::vector<quorvel::db::RecordingRow>{};
  }

  std::string log() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir() / "logs", ec)) {
      FILE* f = fopen(e.path().c_str(), "rb");
      if (!f) continue;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      fclose(f);
    }
    return out;
  }

  // Polls a state of the program (over the bus, in its files) until it holds or the deadline passes.
  static bool wait_for(const std::function<bool()>& pred) {
    return quorvel::test::eventually(pred, kDeadline, std::chrono::milliseconds(50));
  }

 private:
  // Whether the program has ended, with its wait status; it is left for the destructor to reap.
  bool ended(int& status) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) return false;
    // As waitpid would give it.
    if (info.si_code == CLD_EXITED) status = W_EXITCODE(info.si_status, 0);
    else status = W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

int key(const char* combo) { return std::system((std::string("xdotool key ") + combo).c_str()); }

TEST(TrayDesktop, MenuOverDBusAndTheHotKeyStartAndStopARecording) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the X display and session bus of scripts/test-session";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";

  Program p;
  ASSERT_TRUE(p.has_bus());
  ASSERT_TRUE(p.find_name()) << p.log();
  const std::vector<std::string> top = {
      "Aufnahme starten",     "Quorvel anzeigen", "Dashboard \u00f6ffnen", "---", "Letzte Aufnahmen", "---",
      "Einstellungen \u2026", "Quorvel beenden"};
  EXPECT_EQ(labels(p.menu()), top);
  EXPECT_EQ(p.title(), "Quorvel \u2014 bereit");

  // Start from the menu: the virtual microphone's audio reaches the file.
  ASSERT_TRUE(p.click("Aufnahme starten"));
  EXPECT_TRUE(p.wait_for([&] { return !p.menu().empty() && p.menu()[0].label == "Aufnahme stoppen"; }));
  EXPECT_TRUE(p.wait_for([&] { return p.title() == "Quorvel \u2014 Aufnahme l\u00e4uft"; }));
  auto rows = p.rows();
  ASSERT_EQ(rows.size(), 1u) << p.log();
  EXPECT_EQ(rows[0].state.text(), "recording");
  const fs::path wav = rows[0].local_path;
  EXPECT_TRUE(p.wait_for([&] {
    std::error_code ec;
    return fs::file_size(wav, ec) > 16000 && !ec;
  }));
  EXPECT_TRUE(p.wait_for([&] {
    auto m = p.menu();
    return m.size() > 4 && !m[4].children.empty() && m[4].children[0].label == "Ohne Titel  \u25CF";
  }));

  // The menu's label names no bound key: Ctrl+Shift+0 goes to the window; Super+Shift+0 stops.
  ASSERT_EQ(p.log().find("shortcut.register.failed"), std::string::npos)
      << "another program on this display holds Super+Shift+0";
  ASSERT_EQ(key("ctrl+shift+0"), 0);
  ASSERT_EQ(key("super+shift+0"), 0);
  EXPECT_TRUE(p.wait_for([&] { return !p.menu().empty() && p.menu()[0].label == "Aufnahme starten"; }));
  EXPECT_TRUE(p.wait_for([&] { return p.title() == "Quorvel \u2014 bereit"; }));
  EXPECT_TRUE(p.wait_for([&] {
    auto r = p.rows();
    return r.size() == 1 && r[0].state.text() != "recording";
  }));
  rows = p.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].state.text() == "recorded" || rows[0].state.text() == "awaiting_consent") << rows[0].state.text();
  EXPECT_EQ(p.log().find("shortcut.toggle.failed"), std::string::npos);

  // The recent submenu lists it as it is stored: stopped, held for its consent (no mark).
  std::vector<MenuEntry> recent;
  EXPECT_TRUE(p.wait_for([&] {
    auto m = p.menu();
    if (m.size() < 5 || m[4].children.empty()) return false;
    recent = m[4].children;
    return recent[0].label == "Ohne Titel";
  })) << (recent.empty() ? "" : recent[0].label);
  ASSERT_EQ(labels(recent).size(), 3u);
  EXPECT_FALSE(recent[0].enabled);  // not uploaded: nothing to open

  // The program may end before it answers the click.
  p.click_once("Quorvel beenden");
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace

namespace {

// Where the program keeps its tray pictures: the session's runtime folder, else the temporary one.
fs::path picture_base() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return run && *run && fs::is_directory(run) ? fs::path(run) : fs::temp_directory_path();
}

fs::path picture_folder_name(pid_t pid, const std::string& tail) {
  return picture_base() / ("quorvel-tray-" + std::to_string(pid) + "-" + tail);
}

// The picture folders whose name gives `pid` as their owner.
std::vector<fs::path> picture_folders(pid_t pid) {
  const std::string prefix = "quorvel-tray-" + std::to_string(pid) + "-";
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(picture_base()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

TEST(TrayDesktop, PictureFolderGoesWithTheProgramAndAfterAKilledRun) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the X display and session bus of scripts/test-session";

  // Left by a run that was killed, and one of a run still going (this test's process).
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const fs::path stale = picture_folder_name(dead, "Ab12Cd");
  const fs::path live = picture_folder_name(getpid(), "Ab12Cd");
  for (const auto& f : {stale, live}) {
    fs::create_directories(f);
    FILE* icon = fopen((f / "icon.png").c_str(), "w");
    ASSERT_TRUE(icon);
    fclose(icon);
  }

  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit from the menu");
    Program p;
    ASSERT_TRUE(p.find_name()) << p.log();
    const auto folders = picture_folders(p.pid());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(fs::is_empty(folders[0]));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "icon.png"));
    if (by_signal) {
      ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
      const int status = p.wait_end();
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      const int status = p.click_until_end("Quorvel beenden");
      EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(fs::exists(folders[0]));
  }
  std::error_code ec;
  fs::remove_all(live, ec);
}

// A port on the loopback interface that nothing listens on just now.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (s >= 0) close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

// The page's message box waits for its answer in a loop of its own; a quit ends the program all
// the same, as it does without the box.
TEST(TrayDesktop, AQuitEndsTheProgramWhileAMessageBoxIsOpen) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the X display and session bus of scripts/test-session";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";

  struct Quit {
    const char* name;
    int signal;  // 0: the tray menu's quit
  };
  for (const Quit& q : {Quit{"SIGTERM", SIGTERM}, Quit{"quit from the menu", 0}}) {
    SCOPED_TRACE(q.name);
    // The driver drives the program this test starts, through its inspector server.
    const int port = free_port();
    ASSERT_NE(port, 0);
    const std::string inspector = "127.0.0.1:" + std::to_string(port);
    Program p({"--automation"}, {{"WEBKIT_INSPECTOR_SERVER", inspector}});
    ASSERT_TRUE(p.find_name()) << p.log();
    const auto folders = picture_folders(p.pid());
    ASSERT_EQ(folders.size(), 1u);

    quorvel::test::WebDriver d(p.data_dir().parent_path(), {{"WEBDRIVER_TARGET_ADDR", inspector}});
    ASSERT_TRUE(d.start_session());
    ASSERT_EQ(d.wait_for("document.readyState === 'complete' && !!window.__ipc"), true);
    d.run_async(R"JS(
      window.__ipc.invoke('plugin:dialog|message',
          {title: 'Frage', message: 'Aufnahme l\u00f6schen?', kind: 'warning', buttons: 'YesNo'});
      done(null);)JS");
    ASSERT_TRUE(p.wait_for([] { return std::system("xdotool search --onlyvisible --name '^Frage$' >/dev/null") == 0; }))
        << "the box did not open";

    if (q.signal) {
      ASSERT_EQ(kill(p.pid(), q.signal), 0);
      const int status = p.wait_end();
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == q.signal) << status;
    } else {
      const int status = p.click_until_end("Quorvel beenden");
      EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(fs::exists(folders[0]));
  }
}

}  // namespace

// The real program in its window, driven through WebKitWebDriver (the test build's automation
// mode), and the folder its data and the web view's storage go to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {
class FakeServer;
}

namespace quorvel::test {

inline constexpr const char* kWebDriver = "/usr/bin/WebKitWebDriver";

// The driver's codes of keys that type no character, for WebDriver::type. A modifier is held down
// for the rest of one typing command (the driver lets go at its end).
namespace keys {
inline constexpr const char* kBackspace = "\uE003";
inline constexpr const char* kTab = "\uE004";
inline constexpr const char* kEnter = "\uE007";
inline constexpr const char* kShift = "\uE008";
inline constexpr const char* kControl = "\uE009";
inline constexpr const char* kEscape = "\uE00C";
}  // namespace keys

// True when process `pid` runs with `entry` ("NAME=value") in its environment.
bool has_env(pid_t pid, const std::string& entry);

// A fresh folder in the temporary folder (TMPDIR, the test session's own); removed once the program
// and the web view's helper processes, which write their storage into its "data" folder, have all
// ended.
class WindowTestFolder {
 public:
  WindowTestFolder();
  ~WindowTestFolder();
  WindowTestFolder(const WindowTestFolder&) = delete;
  WindowTestFolder& operator=(const WindowTestFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class WebDriver {
 public:
  // The driver, and so the program it starts, gets `env` on top of XDG_DATA_HOME=`data_home`.
  explicit WebDriver(const std::filesystem::path& data_home, std::vector<std::pair<std::string, std::string>> env = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts the program with --automation and `args`; a test failure when no session comes.
  bool start_session(const std::vector<std::string>& args = {});

  // Runs an asynchronous script; `done` is the driver's completion callback.
  nlohmann::json run_async(const std::string& body);
  // Evaluates `expression` until it yields something other than null or false, and returns that;
  // null after the (generous) deadline.
  nlohmann::json wait_for(const std::string& expression, std::chrono::seconds timeout = std::chrono::seconds(60));

  // Elements by CSS selector or XPath; an empty id when none is there (yet).
  std::string find_css(const std::string& selector);
  std::string find_xpath(const std::string& xpath);
  // The same, waiting for the element to appear; a test failure after the deadline.
  std::string wait_css(const std::string& selector, std::chrono::seconds timeout = std::chrono::seconds(60));
  std::string wait_xpath(const std::string& xpath, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Real pointer and key input through the driver; false (and a test failure) when refused.
  bool click(const std::string& element);
  bool type(const std::string& element, const std::string& text);
  // The window's outer size; false (and a test failure) when refused.
  bool resize(int width, int height);

 private:
  std::string base() const;
  std::string find(const std::string& using_, const std::string& value);
  std::string wait_element(const std::string& using_, const std::string& value, std::chrono::seconds timeout);
  nlohmann::json element_command(const std::string& element, const std::string& what, const nlohmann::json& body);
  int port_;
  pid_t pid_ = -1;
  std::string session_;
};

// The program started with XDG_DATA_HOME=`data_home` (not the driver, which has it too); -1 when
// none runs.
pid_t program_pid(const std::filesystem::path& data_home);

// What `command` prints on its standard output (run by the shell).
std::string output_of(const std::string& command);

// The program's main window on the X display (its largest window), as xdotool sees it; id 0 when
// it has none (yet).
struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
XWindow main_window(pid_t pid);

// The XPath of a button by its text.
std::string button(const std::string& text);
// A JavaScript expression: the state badge of the library row titled `title`, or null.
std::string row_badge(const std::string& title);

// Stores `server`'s address (and a dashboard address) in the data folder `data` before the
// program starts: the upload worker keeps the address it started with.
bool store_server(const std::filesystem::path& data, const testing::FakeServer& server);

// Asks for a link to `email`, already in the sign-in card's address field, signs in with its token
// and waits for the signed-in frame; false (and a test failure) when any step fails.
bool sign_in_by_link(WebDriver& d, const testing::FakeServer& server, const std::string& email);
// The same with `email` typed into the address field first.
bool sign_in(WebDriver& d, const testing::FakeServer& server, const std::string& email);

}  // namespace quorvel::test

/*
 * Starts WebKitWebDriver in a process group of its own and talks to it over plain HTTP with
 * libcurl and JSON, so a test can start the program in its window, run scripts in its page, find
 * elements and send real clicks and keys. WebDriver's constructor forks the driver on a free
 * loopback port; start_session must come before any other call, since every command URL holds the
 * session id it stores. The destructor closes that session and then ends the whole process group.
 * Helpers scan /proc to find the program by its XDG_DATA_HOME and read its X windows through
 * xdotool, and WindowTestFolder removes its folder only once no process with that data folder is
 * left.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "db/db.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The key under which the driver's answer to an element search holds the element id; find reads it
// from there.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// The pace of asking again while waiting for a state; no wait for the state itself.
constexpr auto kPollPace = std::chrono::milliseconds(100);

// Binding to port 0 of the zeroed address lets the kernel pick an unused loopback port, which
// getsockname reads back before the socket is closed.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// libcurl's write callback: it appends each chunk to the string passed as WRITEDATA and returns
// the full count, since any other count makes libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One plain HTTP exchange with the driver; the body is null when it did not answer.
json http(const std::string& method, const std::string& url, const json* body = nullptr) {
  CURL* c = curl_easy_init();
  // `in` must outlive curl_easy_perform, because CURLOPT_POSTFIELDS keeps only a pointer to its
  // characters.
  std::string out, in = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // A single exchange may take up to 120 seconds before it counts as unanswered.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, in.c_str());
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  // With exceptions off, a body that is not JSON gives a discarded value rather than null, so
  // callers check is_object as well.
  return json::parse(out, nullptr, false);
}

// True while a process runs with `entry` in its environment.
bool process_with_env(const std::string& entry) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (has_env(std::stoi(name), entry)) return true;
  }
  return false;
}

}  // namespace

// Reads the whole environment file, then compares each NUL-separated entry in full: for
// "A=1\0B=2\0" and "B=2", the first pass checks "A=1" (at 0, end 3) and the second matches "B=2"
// (at 4, end 7). A file that cannot be opened, as for an ended process, gives false.
bool has_env(pid_t pid, const std::string& entry) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb");
  if (!f) return false;
  std::string env;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) env.append(buf, n);
  std::fclose(f);
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    // compare is 0 only when the entry has the same length as well, so "B=2" does not match
    // "B=20".
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

WindowTestFolder::WindowTestFolder() {
  // Inside the session's temporary folder, so whatever a web process writes late stays in it.
  std::string tmpl = (fs::temp_directory_path() / "qv-gtk-XXXXXX").string();
  // If mkdtemp fails, path_ stays empty and the destructor does nothing.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

WindowTestFolder::~WindowTestFolder() {
  if (path_.empty()) return;
  const std::string entry = "XDG_DATA_HOME=" + (path_ / "data").string();
  // Polls every 50 ms for up to 30 seconds; the folder is removed whether or not the wait
  // succeeded.
  eventually([&] { return !process_with_env(entry); }, std::chrono::seconds(30), std::chrono::milliseconds(50));
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

WebDriver::WebDriver(const fs::path& data_home, std::vector<std::pair<std::string, std::string>> env)
    : port_(free_port()) {
  // A failed fork leaves pid_ negative, so the destructor sends no signal.
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, so the end takes the program the driver started along with it.
    setpgid(0, 0);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string port = "--port=" + std::to_string(port_);
    execl(kWebDriver, kWebDriver, port.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the forked copy's gtest and atexit handlers.
    _exit(127);
  }
  // The parent also sets the group, so it exists even if a kill comes before the child has run
  // setpgid.
  if (pid_ > 0) setpgid(pid_, pid_);
}

WebDriver::~WebDriver() {
  // Ending the session first lets the driver close the program before the group is killed.
  if (!session_.empty()) http("DELETE", base() + "/session/" + session_);
  if (pid_ > 0) {
    // A program left running would hold the test's output open, and ctest would wait for it.
    kill(-pid_, SIGTERM);
    // Reaps the driver, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
}

std::string WebDriver::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool WebDriver::start_session(const std::vector<std::string>& args) {
  // The session is posted even when the driver never answered /status within 60 seconds; that
  // request then fails and is reported below.
  eventually([&] { return http("GET", base() + "/status").is_object(); }, std::chrono::seconds(60), kPollPace);
  json argv = json::array({"--automation"});
  for (const auto& a : args) argv.push_back(a);
  json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", QV_APP_PATH}, {"args", argv}}}}}}}};
  json r = http("POST", base() + "/session", &caps);
  if (r.is_discarded() || !r.is_object() || !r.contains("value") || !r["value"].contains("sessionId")) {
    ADD_FAILURE() << "no session: " << r.dump();
    return false;
  }
  // Every later command URL includes this id.
  session_ = r["value"]["sessionId"].get<std::string>();
  return true;
}

json WebDriver::run_async(const std::string& body) {
  // The driver passes its completion callback as the script's last argument; binding it to `done`
  // lets `body` report its result.
  json req = {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}};
  json r = http("POST", base() + "/session/" + session_ + "/execute/async", &req);
  return r.is_object() && r.contains("value") ? r["value"] : json(nullptr);
}

json WebDriver::wait_for(const std::string& expression, std::chrono::seconds timeout) {
  const std::string body = "let v = null; try { v = (" + expression + "); } catch (e) {} done(v ?? null);";
  json v;
  const bool held = eventually(
      [&] {
        v = run_async(body);
        // Zero or an empty string count as held; only null, false or a driver error object cause
        // another try.
        return !v.is_null() && v != json(false) && !(v.is_object() && v.contains("error"));
      },
      timeout, kPollPace);
  // On timeout this returns null even if the last answer had some other value.
  return held ? v : json(nullptr);
}

std::string WebDriver::find(const std::string& using_, const std::string& value) {
  json req = {{"using", using_}, {"value", value}};
  json r = http("POST", base() + "/session/" + session_ + "/element", &req);
  // Both a missing element and any driver error give an empty id.
  if (!r.is_object() || !r.contains("value") || !r["value"].is_object() || !r["value"].contains(kElementKey)) return {};
  return r["value"][kElementKey].get<std::string>();
}

std::string WebDriver::find_css(const std::string& selector) { return find("css selector", selector); }
std::string WebDriver::find_xpath(const std::string& xpath) { return find("xpath", xpath); }

std::string WebDriver::wait_element(const std::string& using_, const std::string& value, std::chrono::seconds timeout) {
  std::string id;
  // The assignment inside the predicate keeps the last result, which stays empty when the deadline
  // passes.
  if (!eventually([&] { return !(id = find(using_, value)).empty(); }, timeout, kPollPace))
    ADD_FAILURE() << "no element " << value;
  return id;
}

std::string WebDriver::wait_css(const std::string& selector, std::chrono::seconds timeout) {
  return wait_element("css selector", selector, timeout);
}
std::string WebDriver::wait_xpath(const std::string& xpath, std::chrono::seconds timeout) {
  return wait_element("xpath", xpath, timeout);
}

json WebDriver::element_command(const std::string& element, const std::string& what, const json& body) {
  // An empty id from a failed wait turns into an error here without a request, so click and type
  // report it as a refused command.
  if (element.empty()) return json{{"error", "no element"}};
  json r = http("POST", base() + "/session/" + session_ + "/element/" + element + "/" + what, &body);
  return r.is_object() && r.contains("value") ? r["value"] : json{{"error", "no answer"}};
}

bool WebDriver::click(const std::string& element) {
  json v = element_command(element, "click", json::object());
  if (v.is_object() && v.contains("error")) {
    ADD_FAILURE() << "click refused: " << v.dump();
    return false;
  }
  return true;
}

bool WebDriver::type(const std::string& element, const std::string& text) {
  json v = element_command(element, "value", json{{"text", text}});
  if (v.is_object() && v.contains("error")) {
    ADD_FAILURE() << "typing refused: " << v.dump();
    return false;
  }
  return true;
}

bool WebDriver::resize(int width, int height) {
  const json body = {{"width", width}, {"height", height}};
  json r = http("POST", base() + "/session/" + session_ + "/window/rect", &body);
  // An answer without an object "value", such as a failed exchange, counts as refused as well.
  if (!r.is_object() || !r.contains("value") || !r["value"].is_object() || r["value"].contains("error")) {
    ADD_FAILURE() << "resize refused: " << r.dump();
    return false;
  }
  return true;
}

pid_t program_pid(const fs::path& data_home) {
  std::error_code ec;
  // The exe link separates the program from the driver, which has the same XDG_DATA_HOME; an
  // unreadable link gives an empty path, which never matches.
  const fs::path app = fs::canonical(QV_APP_PATH, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(n);
    if (fs::read_symlink(e.path() / "exe", ec) == app && has_env(pid, "XDG_DATA_HOME=" + data_home.string()))
      return pid;
  }
  return -1;
}

std::string output_of(const std::string& command) {
  std::string out;
  // If popen fails, the result is empty.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

XWindow main_window(pid_t pid) {
  const auto run = output_of;
  XWindow best;
  // xdotool prints the matching window ids, one per line.
  std::istringstream ids(run("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
  for (unsigned long id; ids >> id;) {
    // "Window <id>", "  Position: <x>,<y> (screen: 0)", "  Geometry: <w>x<h>"
    const std::string g = run("xdotool getwindowgeometry " + std::to_string(id) + " 2>/dev/null");
    XWindow w{id};
    const auto at = g.find("Position: "), size = g.find("Geometry: ");
    // A window whose geometry could not be read is skipped.
    if (at == std::string::npos || size == std::string::npos) continue;
    std::sscanf(g.c_str() + at, "Position: %d,%d", &w.x, &w.y);
    std::sscanf(g.c_str() + size, "Geometry: %dx%d", &w.width, &w.height);
    // The largest area wins, and on a tie the first one found is kept; with no window, the id
    // stays 0.
    if (w.width * w.height > best.width * best.height) best = w;
  }
  return best;
}

std::string button(const std::string& text) { return "//button[normalize-space()='" + text + "']"; }

std::string row_badge(const std::string& title) {
  return "[...document.querySelectorAll('.v-row')].find((r) => r.querySelector('.v-row__title')?.textContent === " +
         nlohmann::json(title).dump() + ")?.querySelector('.row-badge')?.textContent.trim()";
}

bool store_server(const fs::path& data, const testing::FakeServer& server) {
  // The database lies in the data folder the program will use, so it reads these settings when it
  // starts.
  auto pool = db::open(data / "quorvel.db");
  if (!pool) {
    ADD_FAILURE() << pool.error().display();
    return false;
  }
  settings::SettingsUpdate u;
  u.api_base_url = server.base_url();
  u.dashboard_base_url = "https://dash.example.test";
  if (auto stored = settings::SettingsStore(*pool).update(u); !stored) {
    ADD_FAILURE() << stored.error().display();
    return false;
  }
  return true;
}

bool sign_in_by_link(WebDriver& d, const testing::FakeServer& server, const std::string& email) {
  // Each step is reported by the call that fails, so the && chains simply stop at the first false.
  if (!d.click(d.wait_xpath(button("Magic-Link senden")))) return false;
  const std::string token_field = d.wait_css("#ob-token");
  std::optional<std::string> token;
  // The token exists only after the fake server has handled the request the click sent, so it is
  // polled.
  if (!eventually([&] { return (token = server.magic_token_for(email)).has_value(); })) {
    ADD_FAILURE() << "no magic link for " << email;
    return false;
  }
  // The signed-in frame must appear; an empty id means the wait timed out.
  return d.type(token_field, *token) && d.click(d.wait_xpath(button("Anmelden"))) && !d.wait_css(".app-frame").empty();
}

bool sign_in(WebDriver& d, const testing::FakeServer& server, const std::string& email) {
  // The email goes into the address field before sign_in_by_link asks for the link.
  return d.type(d.wait_css("#ob-email"), email) && sign_in_by_link(d, server, email);
}

}  // namespace quorvel::test

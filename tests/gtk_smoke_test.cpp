// The real program under Xvfb, driven through WebKitWebDriver: the page reaches the host and back.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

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

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One plain HTTP exchange with the driver; the body is null when it did not answer.
json http(const std::string& method, const std::string& url, const json* body = nullptr) {
  CURL* c = curl_easy_init();
  std::string out, in = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, in.c_str());
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  return json::parse(out, nullptr, false);
}

class Driver {
 public:
  explicit Driver(const fs::path& data_home) : port_(free_port()) {
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so the end takes the program the driver started along with it.
      setpgid(0, 0);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      std::string port = "--port=" + std::to_string(port_);
      execl(kDriver, kDriver, port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Driver() {
    if (!session_.empty()) http("DELETE", base() + "/session/" + session_);
    if (pid_ > 0) {
      // A program left running would hold the test's output open, and ctest would wait for it.
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  bool start_session() {
    for (int i = 0; i < 200 && !http("GET", base() + "/status").is_object(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", QV_APP_PATH}, {"args", {"--automation"}}}}}}}}};
    json r = http("POST", base() + "/session", &caps);
    if (r.is_discarded() || !r.contains("value") || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << "no session: " << r.dump();
      return false;
    }
    session_ = r["value"]["sessionId"].get<std::string>();
    return true;
  }

  // Runs an asynchronous script; `done` is the driver's completion callback.
  json run_async(const std::string& body) {
    json req = {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}};
    json r = http("POST", base() + "/session/" + session_ + "/execute/async", &req);
    return r.is_object() && r.contains("value") ? r["value"] : json(nullptr);
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string session_;
};

TEST(GtkShell, PageTalksToHostAndBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  char tmpl[] = "/tmp/qv-gtk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  {
    Driver d(tmp / "data");
    ASSERT_TRUE(d.start_session());

    // The page asked the host for the version at load; wait until it shows the answer.
    std::string shown;
    for (int i = 0; i < 300 && shown.find("0.1.123") == std::string::npos; ++i) {
      json v = d.run_async(
          "const e = document.getElementById('version'); done(e ? e.textContent : '');");
      shown = v.is_string() ? v.get<std::string>() : "";
      if (shown.find("0.1.123") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(shown, "Version 0.1.123 – die Oberfläche folgt.");

    const std::string call =
        "window.__ipc.invoke(NAME, {}).then(v => done({ok: v}), e => done({err: e}));";
    auto invoke = [&](const std::string& name) {
      std::string s = call;
      s.replace(s.find("NAME"), 4, json(name).dump());
      return d.run_async(s);
    };
    EXPECT_EQ(invoke("x"), json({{"err", "Command x not found"}}));
    EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "0.1.123"}}));
    EXPECT_EQ(invoke("app_version"), json({{"ok", "0.1.123"}}));
    json sub = d.run_async(
        "window.__ipc.invoke('plugin:event|listen', {event: 'auth:expired', target: {kind: 'Any'},"
        " handler: window.__ipc.callback(() => {})})"
        ".then(id => window.__ipc.invoke('plugin:event|unlisten', {event: 'auth:expired', eventId: id})"
        ".then(v => done([id, v]))).catch(e => done({err: e}));");
    ASSERT_TRUE(sub.is_array()) << sub.dump();
    EXPECT_TRUE(sub[0].is_number_unsigned());
    EXPECT_TRUE(sub[1].is_null());

    // The set-up ran against the data folder under XDG_DATA_HOME.
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "com.quorvel.desktop" / "logs"));
  }
  fs::remove_all(tmp);
}

}  // namespace

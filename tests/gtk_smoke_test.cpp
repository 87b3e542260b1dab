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
#include <cstdio>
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

// True while a process runs with `entry` in its environment.
bool process_with_env(const std::string& entry) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((e.path() / "environ").c_str(), "rb");
    if (!f) continue;
    std::string env;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) env.append(buf, n);
    std::fclose(f);
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, entry) == 0) return true;
      at = end + 1;
    }
  }
  return false;
}

// The test's folder; removed once the program and the web view's helper processes, which write
// their storage into it, have all ended.
class TestFolder {
 public:
  TestFolder() {
    char tmpl[] = "/tmp/qv-gtk-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TestFolder() {
    if (path_.empty()) return;
    const std::string entry = "XDG_DATA_HOME=" + (path_ / "data").string();
    for (int i = 0; i < 600 && process_with_env(entry); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

  TestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const fs::path& tmp = folder.path();
  {
    Driver d(tmp / "data");
    ASSERT_TRUE(d.start_session());

    // The document from our own table, loaded with its scripts.
    json page;
    for (int i = 0; i < 300; ++i) {
      page = d.run_async(
          "done(document.readyState === 'complete' && window.__ipc ? "
          "{origin: location.origin, title: document.title} : null);");
      if (page.is_object()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(page.is_object()) << "the page did not load";
    EXPECT_EQ(page["origin"], "app://localhost");
    EXPECT_EQ(page["title"], "Quorvel");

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
    EXPECT_EQ(invoke("plugin:window|set_title"),
              json({{"err", "Command plugin:window|set_title not allowed: it is not granted to any window"}}));

    // An event of the host reaches the page's handler: a recording's start and stop.
    json events = d.run_async(R"JS(
      const seen = [];
      const listen = (event) => window.__ipc.invoke('plugin:event|listen',
          {event, target: {kind: 'Any'}, handler: window.__ipc.callback((m) => seen.push(m))});
      (async () => {
        const started = await listen('recording:started');
        const stopped = await listen('recording:stopped');
        await window.__ipc.invoke('recording_start', {captureSystemAudio: false});
        await window.__ipc.invoke('recording_stop', {});
        for (let i = 0; i < 300 && seen.length < 2; ++i) await new Promise((r) => setTimeout(r, 100));
        await window.__ipc.invoke('plugin:event|unlisten', {event: 'recording:started', eventId: started});
        await window.__ipc.invoke('plugin:event|unlisten', {event: 'recording:stopped', eventId: stopped});
        done({started, stopped, seen});
      })().catch((e) => done({err: e}));)JS");
    ASSERT_TRUE(events.contains("seen")) << events.dump();
    ASSERT_EQ(events["seen"].size(), 2u) << events.dump();
    EXPECT_EQ(events["seen"][0]["event"], "recording:started");
    EXPECT_EQ(events["seen"][0]["id"], events["started"]);
    EXPECT_TRUE(events["seen"][0]["payload"].is_string());
    EXPECT_EQ(events["seen"][1]["event"], "recording:stopped");
    EXPECT_EQ(events["seen"][1]["id"], events["stopped"]);

    // Nothing the page did was refused by its policy ...
    EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
    // ... and the policy is in force: the page may not evaluate text as script.
    json control = d.run_async(R"JS(
      try { eval('1'); } catch (e) {}
      (async () => {
        for (let i = 0; i < 300 && !window.__qvPolicyViolations.length; ++i)
          await new Promise((r) => setTimeout(r, 100));
        done(window.__qvPolicyViolations);
      })();)JS");
    // (one report per policy: the header's and the document's own)
    ASSERT_TRUE(control.is_array() && !control.empty()) << control.dump();
    for (const auto& v : control) EXPECT_EQ(v.get<std::string>().rfind("script-src", 0), 0u) << control.dump();

    // The set-up ran against the data folder under XDG_DATA_HOME.
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "com.quorvel.desktop" / "logs"));
  }
}

}  // namespace

namespace {

// The page's sign-in card in the real window: the build served from the table, mounted under the
// program's policy, reading the sign-in state from the host.
TEST(GtkShell, SignInCardInTheRealWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  TestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  {
    Driver d(folder.path() / "data");
    ASSERT_TRUE(d.start_session());

    // The card comes once the host has answered the status read (the keyring may start first).
    json card;
    for (int i = 0; i < 600 && !card.is_string(); ++i) {
      card = d.run_async("done(document.querySelector('.ob-window')?.innerText ?? null);");
      if (!card.is_string()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(card.is_string()) << "no sign-in card";
    EXPECT_EQ(card.get<std::string>().rfind("01 — 01\nQ\nMit Magic-Link anmelden.", 0), 0u) << card;
    EXPECT_EQ(d.run_async("done(document.getElementById('boot-splash'));"), json(nullptr));

    // A malformed address: trimmed, refused on the page with its hint.
    json hint = d.run_async(R"JS(
      const field = document.querySelector('input[type=email]');
      field.value = '  anna.berg@kanzlei ';
      field.dispatchEvent(new Event('input', {bubbles: true}));
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Magic-Link senden').click();
      requestAnimationFrame(() => done({hint: document.querySelector('.ob-error')?.textContent ?? null, value: field.value}));)JS");
    EXPECT_EQ(hint, json({{"hint",
                           "Diese E-Mail-Adresse sieht nicht ganz richtig aus — bitte prüfen Sie die Schreibweise "
                           "(z. B. name@kanzlei.de)."},
                          {"value", "anna.berg@kanzlei"}}));

    EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
  }
}

}  // namespace

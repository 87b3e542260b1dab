// The caret of a field left focused in the real window: it rests after the last input, as GTK's
// own entries do, shown and standing still, so the window stops drawing while nobody types.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_focus_events.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_pki.h"
#include "support/webdriver.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// CPU time of the program and its helper processes (the web view's), in ms, threads that ended
// included.
double cpu_ms(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(n)] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  double ticks = 0;
  for (pid_t pid : tree) {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field[13];
    for (auto& f : field) rest >> f;  // state ... utime, stime
    if (rest) ticks += std::stod(field[11]) + std::stod(field[12]);
  }
  return 1000.0 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_ms_over(pid_t root, std::chrono::seconds span) {
  const double before = cpu_ms(root);
  std::this_thread::sleep_for(span);
  return cpu_ms(root) - before;
}

// What the screen shows of `element` in the window of `pid`, one grey byte a pixel (the engine's
// own screenshots leave the caret out).
std::string on_screen(WebDriver& d, pid_t pid, const std::string& element) {
  const json rect = d.run_async("const r = document.querySelector(" + json(element).dump() +
                                ").getBoundingClientRect(); done([r.x, r.y, r.width, r.height].map(Math.round));");
  const quorvel::test::XWindow w = quorvel::test::main_window(pid);
  const int x = w.id ? w.x : -1, y = w.id ? w.y : -1;
  if (!rect.is_array() || rect.size() != 4 || x < 0 || y < 0) return {};
  return quorvel::test::output_of(fmt::format(
      "ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size {}x{} -i {}+{},{} -frames:v 1 -f rawvideo "
      "-pix_fmt gray - 2>/dev/null",
      rect[2].get<int>(), rect[3].get<int>(), std::getenv("DISPLAY"), x + rect[0].get<int>(), y + rect[1].get<int>()));
}

// The desktop's own rest time, short here: the caret blinks for 2 s after the last input. The
// configuration folder to give the program as XDG_CONFIG_HOME.
fs::path short_caret_rest(const fs::path& folder) {
  const fs::path config = folder / "config";
  fs::create_directories(config / "gtk-3.0");
  std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink-timeout=2\n";
  return config;
}

TEST(WindowEndToEnd, AFieldLeftFocusedStopsTheWindowDrawingOnceItsCaretRests) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::system("command -v xdotool ffmpeg >/dev/null") != 0) GTEST_SKIP() << "xdotool or ffmpeg is not installed";
  FakeServer server;
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(quorvel::test::store_server(folder.path() / "data" / "com.quorvel.desktop", server));
  const fs::path config = short_caret_rest(folder.path());
  WebDriver d(folder.path() / "data", {{"XDG_CONFIG_HOME", config.string()}});
  ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));
  ASSERT_FALSE(d.wait_css("#ob-email").empty());
  ASSERT_EQ(d.wait_for("document.activeElement?.id === 'ob-email'"), json(true));
  pid_t pid = -1;
  ASSERT_TRUE(quorvel::test::eventually([&] { return (pid = quorvel::test::program_pid(folder.path() / "data")) > 0; },
                                        std::chrono::seconds(60)));

  // What the window costs with nothing focused.
  ASSERT_EQ(d.run_async("document.activeElement.blur(); done(true);"), json(true));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle = std::min(cpu_ms_over(pid, std::chrono::seconds(4)), cpu_ms_over(pid, std::chrono::seconds(4)));

  // A text field of the page, and a rich-text block (as the summary's editor has) put beside it.
  // What is typed: into an empty field, nothing, only a key that moves no caret.
  struct Field {
    std::string name, css, focus, text, typed = "anna";
  };
  const Field fields[] = {
      {"the address field", "#ob-email", "document.querySelector('#ob-email').focus();", "value"},
      {"a rich-text block", "#block",
       "const b = document.createElement('div'); b.id = 'block'; b.contentEditable = 'true'; b.textContent = 'Notiz';"
       "b.style.cssText = 'position: fixed; left: 16px; top: 16px; width: 240px; padding: 8px; background: #fff';"
       "document.body.append(b); b.focus(); getSelection().collapse(b.firstChild, 5);",
       "textContent"},
      {"the empty address field", "#ob-email",
       "const f = document.querySelector('#ob-email'); f.value = ''; f.focus();", "value", ""},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const std::string text = "document.querySelector('" + f.css + "')." + f.text;
    ASSERT_EQ(d.run_async(f.focus + "done(true);"), json(true));
    const std::string before = d.run_async("done(" + text + ");").get<std::string>();

    // Typed into with real keys, its caret blinks (some 40 ms of CPU a second here); once it
    // rests, the window is about as quiet as with nothing focused.
    ASSERT_EQ(std::system(f.typed.empty() ? "xdotool key End" : ("xdotool type " + f.typed).c_str()), 0);
    ASSERT_EQ(d.wait_for(text + " === " + json(before + f.typed).dump()), json(true));
    // Past the rest time, so that no window measured below can hold blinks (a loaded machine may
    // leave the idle figure high enough to let a blinking caret through).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double rested = 0;
    const bool quiet =
        quorvel::test::eventually([&] { return (rested = cpu_ms_over(pid, std::chrono::seconds(4))) <= 2 * idle + 40; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(1));
    EXPECT_TRUE(quiet) << rested << " ms of CPU in 4 s with the caret left alone, " << idle << " with nothing focused";

    // The caret rests shown, where it was, and the field still takes what is typed.
    const std::string shown = on_screen(d, pid, f.css);
    ASSERT_EQ(d.run_async("document.activeElement.style.caretColor = 'transparent';"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
              json(true));
    const std::string hidden = on_screen(d, pid, f.css);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown != hidden) << "the resting caret is not shown";
    ASSERT_EQ(d.run_async("document.activeElement.style.caretColor = ''; done(true);"), json(true));
    ASSERT_EQ(std::system("xdotool type .berg"), 0);
    EXPECT_EQ(d.wait_for(text + " === " + json(before + f.typed + ".berg").dump()), json(true));
  }
}

// The page's view of a field: events that reach it from the window on (its focus, its change and
// its selection are the user's own acts, not the caret's).
constexpr const char* kWatchField = R"JS(
  const seen = (window.__qvSeen = []);
  for (const k of ['focus', 'blur', 'focusin', 'focusout', 'change', 'select'])
    addEventListener(k, (e) => seen.push(k), true);
  done(true);
)JS";

std::string seen_events(WebDriver& d) { return d.run_async("done(window.__qvSeen);").dump(); }

// Past the caret's rest time (2 s here) after the last key, with room for a loaded machine.
void past_the_rest() { std::this_thread::sleep_for(std::chrono::seconds(6)); }

using quorvel::test::BusFocusEvents;

TEST(WindowEndToEnd, ACaretAtRestLeavesTheFieldAsTheUserLeftIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
  FakeServer server;
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(quorvel::test::store_server(folder.path() / "data" / "com.quorvel.desktop", server));
  const fs::path config = short_caret_rest(folder.path());
  if (!BusFocusEvents::available())
    GTEST_SKIP() << "the accessibility client (python3-gi, gir1.2-atspi-2.0) is not installed";
  BusFocusEvents bus(folder.path() / "focus-events");
  ASSERT_TRUE(bus.ready());
  WebDriver d(folder.path() / "data", {{"XDG_CONFIG_HOME", config.string()}, {"NO_AT_BRIDGE", "0"}});
  ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));
  ASSERT_EQ(d.wait_for("document.activeElement?.id === 'ob-email'"), json(true));
  const std::string email = "document.querySelector('#ob-email').value";

  // Typed into, left alone: the rest keeps the field's focus; the page sees no focus moving and
  // no change (the field's value is only committed when the user leaves it).
  // Nor does the accessibility bus: a screen reader would announce the field again.
  ASSERT_EQ(d.run_async(kWatchField), json(true));
  ASSERT_EQ(std::system("xdotool type anna"), 0);
  ASSERT_EQ(d.wait_for(email + " === 'anna'"), json(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t gains = bus.gains().size();
  past_the_rest();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(seen_events(d), "[]");
  EXPECT_EQ(d.run_async("done(document.activeElement?.id);"), json("ob-email"));
  const auto heard = bus.gains();
  EXPECT_EQ(heard.size(), gains) << (heard.empty() ? "" : heard.back());

  // A dead key pending across the rest time composes with the next key.
  ASSERT_EQ(std::system("xdotool key dead_circumflex"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_EQ(std::system("xdotool key e"), 0);
  EXPECT_EQ(d.wait_for(email + ".length > 4"), json(true));
  EXPECT_EQ(d.run_async("done(" + email + ");"), json("anna\u00ea"));
  EXPECT_EQ(seen_events(d), "[]");
  // The bus hears the program's focus moving: a move by the user is heard.
  ASSERT_EQ(std::system("xdotool key Tab"), 0);
  EXPECT_TRUE(quorvel::test::eventually([&] { return bus.gains().size() > heard.size(); }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(50)))
      << "the bus heard no focus moving to the next control";
  ASSERT_EQ(std::system("xdotool key shift+Tab"), 0);
  ASSERT_EQ(d.wait_for("document.activeElement?.id === 'ob-email'"), json(true));

  // A title longer than its field, its end in view: the rest leaves it scrolled where it was.
  ASSERT_EQ(d.run_async("document.querySelector('#ob-email').value = ''; done(true);"), json(true));
  ASSERT_TRUE(quorvel::test::sign_in(d, server, "anna.berg@kanzlei.test"));
  ASSERT_TRUE(d.click(d.wait_xpath(quorvel::test::button("Aufnahme starten") + "[not(@disabled)]")));
  ASSERT_EQ(d.wait_for("document.activeElement?.matches('input.rec-title')"), json(true));
  ASSERT_EQ(d.run_async(kWatchField), json(true));
  const std::string title = "Quartalsbesprechung mit der Geschaeftsfuehrung ueber die Planung des naechsten Jahres";
  ASSERT_EQ(std::system(("xdotool type '" + title + "'").c_str()), 0);
  const std::string field = "document.querySelector('input.rec-title')";
  ASSERT_EQ(d.wait_for(field + ".value === " + json(title).dump() + " && " + field + ".scrollLeft > 0"), json(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const json scrolled = d.run_async("done(" + field + ".scrollLeft);");
  past_the_rest();
  EXPECT_EQ(d.run_async("done(" + field + ".scrollLeft);"), scrolled);
  EXPECT_EQ(d.run_async("done(" + field + ".selectionStart);"), json(title.size()));
  EXPECT_EQ(seen_events(d), "[]");
}

}  // namespace

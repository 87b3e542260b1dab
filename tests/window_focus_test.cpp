// The keyboard in the real window, driven through WebKitWebDriver: where the focus goes when the
// control that held it goes away, and when WebKitGTK shows it. The engine marks a focus set from
// script only while the last focus change was no click; the page marks what it moves after a key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/recordings.h"
#include "support/bus_focus_events.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_pki.h"
#include "support/tray_menu.h"
#include "support/webdriver.h"

namespace {
using nlohmann::json;
using quorvel::test::button;
using quorvel::test::row_badge;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;
using namespace quorvel::test::keys;

// The library row titled `title`, and the button `text` in it.
std::string row(const std::string& title) {
  return "//div[contains(@class,'v-row')][.//div[contains(@class,'v-row__title') and normalize-space()='" + title +
         "']]";
}
std::string row_button(const std::string& title, const std::string& text) { return row(title) + button(text); }

// The focused element as the user names it (a row by its title, the list, a field by its id, any
// other control by its label or text) and whether the engine marks it as focused from the keyboard.
constexpr const char* kFocused = R"JS(((e) => [
  e === document.body ? 'body'
    : e.matches('.v-row') ? 'row ' + e.querySelector('.v-row__title').textContent
    : e.matches('.listbox') ? 'list'
    : e.matches('.detail-scroll') ? 'content'
    : e.id ? '#' + e.id
    : e.getAttribute('aria-label') ?? e.textContent.trim(),
  e.matches(':focus-visible'),
])(document.activeElement))JS";

// The focus in the window and the keys a user presses there.
class Keyboard {
 public:
  explicit Keyboard(WebDriver& d) : d_(d) {}

  // Expects the focus on `name`, marked when `marked` is true and unmarked when it is false.
  void expect(const std::string& name, std::optional<bool> marked = std::nullopt) {
    const json f = d_.wait_for("((f) => f[0] === " + json(name).dump() + " && f)(" + kFocused + ")");
    EXPECT_TRUE(f.is_array()) << "not on " << name << " but on "
                              << d_.run_async(std::string("done(") + kFocused + ");");
    if (f.is_array() && marked) {
      EXPECT_EQ(f[1], *marked) << name << (*marked ? " unmarked" : " marked");
    }
  }
  // Keys to whatever has the focus, as a user types them.
  bool press(const std::string& keys) { return d_.type(d_.find_css(":focus"), keys); }
  // Enter, again and again: the focus goes to each of `then` in turn, marked.
  void enter_through(const std::vector<std::string>& then) {
    for (const std::string& name : then) {
      ASSERT_TRUE(press(kEnter));
      expect(name, true);
    }
  }
  // Tab through every stop and round the end, then Shift+Tab back round the start: each marked.
  void tab_round(const std::vector<std::string>& stops) {
    for (size_t i = 1; i <= stops.size(); ++i) {
      ASSERT_TRUE(press(kTab));
      expect(stops[i % stops.size()], true);
    }
    for (size_t i = stops.size(); i-- > 0;) {
      ASSERT_TRUE(press(std::string(kShift) + kTab));
      expect(stops[i], true);
    }
  }

 private:
  WebDriver& d_;
};

// A recording started with the library's button, titled, running once the microphone's sound is
// written; the title field has the focus, so the title can be typed at once.
void record(WebDriver& d, Keyboard& keys, const std::string& title) {
  ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme starten") + "[not(@disabled)]")));
  keys.expect("Titel");
  ASSERT_TRUE(d.type(d.wait_css("input.rec-title"), title));
  ASSERT_TRUE(d.wait_for("/ [KM]B$/.test(document.querySelector('.rec-size')?.textContent)").is_boolean());
}

// The program in its window against the local server, with the sign-in card shown.
struct Window {
  FakeServer server;
  quorvel::test::WindowTestFolder folder;
  std::optional<WebDriver> d;
  quorvel::test::TrayMenu tray;

  std::filesystem::path data() const { return folder.path() / "data" / "com.quorvel.desktop"; }

  // The program's tray menu on the session bus: the one of the process that keeps its data here.
  bool find_tray() {
    const std::string entry = "XDG_DATA_HOME=" + (folder.path() / "data").string();
    return tray.find([&](pid_t pid) { return quorvel::test::has_env(pid, entry); });
  }

  bool start(std::vector<std::pair<std::string, std::string>> env = {}) {
    if (folder.path().empty() || !quorvel::test::store_server(data(), server)) return false;
    d.emplace(folder.path() / "data", std::move(env));
    return d->start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()});
  }

  // The program's recordings, read from its database while it runs.
  std::vector<quorvel::db::RecordingRow> rows() const {
    auto pool = quorvel::db::open(data() / "quorvel.db");
    if (!pool) return {};
    auto r = quorvel::db::recordings::list_recent(*pool, 100);
    return r ? *r : std::vector<quorvel::db::RecordingRow>{};
  }
  // Waits until the program holds a recording for which `is` holds; false after the deadline.
  template <class F>
  bool holds(F&& is) const {
    return quorvel::test::eventually(
        [&] {
          const auto all = rows();
          return std::any_of(all.begin(), all.end(), is);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  }
};

// With QV_AXE naming axe-core's axe.min.js: what axe finds in the window once its transitions
// ended, with the window's size; first, where `shown` is given, once that element is in it.
void axe_report(WebDriver& d, const std::string& where, const char* shown = nullptr) {
  const char* path = std::getenv("QV_AXE");
  if (!path) return;
  if (shown && d.wait_css(shown).empty()) ADD_FAILURE() << where << ": no " << shown;
  std::ifstream f(path);
  std::string src((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  json r = d.run_async(
      src +
      "\n;Promise.all(document.getAnimations().filter(a => a.effect?.getComputedTiming().endTime !== Infinity)"
      ".map(a => a.finished.catch(() => {})))"
      ".then(() => axe.run(document, {resultTypes:['violations']})).then(r => done(r.violations.map(v => v.id + "
      "': ' + v.nodes.map(n => n.target.join(' ')).join(', '))), e => done('error ' + e));");
  std::cerr << "AXE " << where << " " << d.run_async("done(innerWidth + 'x' + innerHeight);").get<std::string>() << ": "
            << r.dump() << std::endl;
}
// The same for each pane of the open settings, which it leaves on the last.
void axe_report_panes(WebDriver& d, const std::string& where) {
  if (!std::getenv("QV_AXE")) return;
  for (const char* pane : {"Aufnahme", "Konto", "Kürzel", "Erweitert"}) {
    if (!d.click(d.wait_xpath("//nav[@aria-label='Einstellungen']" + button(pane)))) continue;
    axe_report(d, where + " " + pane);
  }
}

// Why the window cannot be driven here, or nothing.
std::string no_window() {
  if (!std::getenv("DISPLAY")) return "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) return "WebKitWebDriver is not installed";
  return {};
}

// Every Tab stop in the page's dialogs shows its focus mark, and where the focused control goes
// away (a step of the sign-in, a dialog, a row's button, the recording view, the wipe buttons, the
// account at sign-out) the focus goes on to where the user goes on.
TEST(WindowEndToEnd, DialogsMarkEachTabStopAndTheFocusStaysWhereTheUserGoesOn) {
  if (const std::string why = no_window(); !why.empty()) GTEST_SKIP() << why;
  Window w;
  ASSERT_TRUE(w.start());
  WebDriver& d = *w.d;
  Keyboard keys(d);

  // Sign-in: each step leaves the focus in the field of the step shown.
  const std::string email = "anna.berg@kanzlei.test";
  ASSERT_TRUE(d.type(d.wait_css("#ob-email"), email));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Magic-Link senden"))));
  keys.expect("#ob-token");
  ASSERT_TRUE(d.type(d.wait_css("#ob-token"), "falsch"));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Anmelden"))));
  ASSERT_FALSE(d.wait_css(".ob-error").empty());
  keys.expect("#ob-token");
  axe_report(d, "sign-in refused link");
  ASSERT_TRUE(d.click(d.wait_xpath(button("Neuen Link anfordern"))));
  keys.expect("#ob-email");
  ASSERT_TRUE(quorvel::test::sign_in_by_link(d, w.server, email));

  // Stopped by mouse without consent: the library asks for it. The first control has the focus,
  // unmarked as after any click; every Tab stop is marked.
  ASSERT_NO_FATAL_FAILURE(record(d, keys, "Erste Aufnahme"));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme beenden"))));
  ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
  keys.expect("1", false);
  ASSERT_NO_FATAL_FAILURE(
      keys.tab_round({"1", "2", "3", "4", "5", ">5", "Methode", "Abbrechen", "Bestätigen & hochladen"}));
  // Shift+Tab also leaves a button the mouse pressed.
  ASSERT_TRUE(d.click(d.wait_xpath("//div[@role='dialog']" + button("3"))));
  ASSERT_TRUE(keys.press(std::string(kShift) + kTab));
  keys.expect("2", true);
  // Closed with no opener to go back to: the row. Opened again from the row by keyboard: marked at
  // once; closed, back on its opener; confirmed, the button is gone and the row keeps the focus,
  // also once the server lists the recording in its place.
  ASSERT_TRUE(keys.press(kEscape));
  keys.expect("row Erste Aufnahme");
  ASSERT_TRUE(keys.press(kTab));
  keys.expect("Einwilligung dokumentieren", true);
  ASSERT_TRUE(keys.press(kEnter));
  keys.expect("1", true);
  ASSERT_TRUE(keys.press(kEscape));
  keys.expect("Einwilligung dokumentieren", true);
  ASSERT_TRUE(keys.press(kEnter));
  keys.expect("1", true);
  ASSERT_TRUE(keys.press(std::string(kShift) + kTab));
  keys.expect("Bestätigen & hochladen", true);
  ASSERT_TRUE(keys.press(kEnter));
  EXPECT_EQ(d.wait_for(row_badge("Erste Aufnahme") + " === 'Abgeschlossen' && 'Abgeschlossen'"), "Abgeschlossen");
  keys.expect("row Erste Aufnahme");

  // In the smallest window, consented with nobody listed, stopped by mouse: the speaker question,
  // its Tab stops marked; answered, the recording stops and its row has the focus.
  ASSERT_TRUE(d.resize(560, 480));
  ASSERT_NO_FATAL_FAILURE(record(d, keys, "Zweite Aufnahme"));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Einwilligung bestätigen"))));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme beenden"))));
  ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
  keys.expect("1", false);
  ASSERT_NO_FATAL_FAILURE(keys.tab_round({"1", "2", "3", "4", "5", ">5", "Überspringen & beenden"}));
  ASSERT_TRUE(keys.press(kTab));
  keys.expect("2", true);
  ASSERT_TRUE(keys.press(kEnter));
  keys.expect("row Zweite Aufnahme");

  // The wipe row's buttons take turns; the focus goes with them.
  ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Einstellungen\"]")));
  ASSERT_TRUE(d.click(d.wait_xpath("//nav[@aria-label='Einstellungen']" + button("Konto"))));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Daten löschen"))));
  keys.expect("Abbrechen");
  ASSERT_TRUE(keys.press(kEnter));
  keys.expect("Daten löschen");

  // Signed out: the address can be typed at once.
  ASSERT_TRUE(d.click(d.wait_xpath(button("Abmelden"))));
  keys.expect("#ob-email");

  EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
}

// After a mouse press, what a key, the global shortcut (Super+Shift+0) or the tray menu brings
// keeps the focus mark: the first stop of a dialog it opens, and the control the page moves the
// focus to once the pressed one is gone. At start, after signing in, and into and out of a
// recording's detail, the focus goes where the user goes on. One program for each window size.
TEST(WindowEndToEnd, WhatAKeyOrTheShortcutBringsShowsTheFocusAfterAMousePress) {
  if (const std::string why = no_window(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
  using quorvel::db::RecordingRow;
  const auto shortcut = [] { return std::system("xdotool key super+shift+0"); };

  for (const auto& [width, height] : {std::pair{760, 640}, std::pair{560, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Window w;
    ASSERT_TRUE(w.start());
    WebDriver& d = *w.d;
    Keyboard keys(d);
    ASSERT_TRUE(d.resize(width, height));
    EXPECT_EQ(d.wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)),
              true);

    keys.expect("#ob-email");
    axe_report(d, "sign-in");
    ASSERT_TRUE(quorvel::test::sign_in(d, w.server, "anna.berg@kanzlei.test"));
    keys.expect("list");
    axe_report(d, "library");

    // The settings, opened by mouse: into them, on their first pane; closed by mouse, back on
    // the way into them. The same by keyboard, marked at each step.
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Einstellungen\"]")));
    keys.expect("Aufnahme", false);
    axe_report(d, "settings");
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Schließen\"]")));
    keys.expect("Einstellungen", false);
    ASSERT_TRUE(keys.press(kEnter));
    keys.expect("Aufnahme", true);
    ASSERT_TRUE(keys.press(std::string(kShift) + kTab));
    keys.expect("Schließen", true);
    ASSERT_TRUE(keys.press(kEnter));
    keys.expect("Einstellungen", true);

    // Recorded by the shortcut while the settings are open: nothing in the page asks for the
    // consent, the library shows the row waiting for it.
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Einstellungen\"]")));
    ASSERT_FALSE(d.wait_css(".setwin").empty());
    ASSERT_EQ(shortcut(), 0);
    ASSERT_TRUE(w.holds([](const RecordingRow& r) {
      std::error_code ec;
      return r.state.text() == "recording" && std::filesystem::file_size(r.local_path, ec) > 16000 && !ec;
    }));
    ASSERT_EQ(shortcut(), 0);
    ASSERT_TRUE(w.holds([](const RecordingRow& r) { return r.state.text() == "awaiting_consent"; }));
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Schließen\"]")));
    const std::string waiting = "Unbenannte Aufnahme";
    axe_report(d, "library awaiting consent");

    // Its consent dialog opened by mouse: the first stop unmarked, as after any click. Closed by
    // Escape and opened again by Enter: marked. Confirmed by key after a press on a count: its row,
    // marked; Enter opens its detail, Escape closes it, marked at each step.
    ASSERT_TRUE(d.click(d.wait_xpath(row_button(waiting, "Einwilligung dokumentieren"))));
    keys.expect("1", false);
    axe_report(d, "consent dialog");
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("Einwilligung dokumentieren", true);
    ASSERT_TRUE(keys.press(kEnter));
    keys.expect("1", true);
    ASSERT_TRUE(d.click(d.wait_xpath("//div[@role='dialog']" + button("1"))));
    ASSERT_TRUE(keys.press(std::string(kShift) + kTab));
    keys.expect("Bestätigen & hochladen", true);
    ASSERT_TRUE(keys.press(kEnter));
    keys.expect("row " + waiting, true);
    EXPECT_EQ(d.wait_for(row_badge(waiting) + " === 'Abgeschlossen' && 'Abgeschlossen'"), "Abgeschlossen");
    keys.expect("row " + waiting, true);
    ASSERT_TRUE(keys.press(kEnter));
    ASSERT_FALSE(d.wait_css(".detail").empty());
    keys.expect("Zurück", true);
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("row " + waiting, true);
    // Opened by a click on its row: on its content, unmarked, where Space does not leave it and
    // the next Tab reaches "Zurück".
    ASSERT_TRUE(d.click(d.wait_xpath(row(waiting))));
    ASSERT_FALSE(d.wait_css(".detail").empty());
    keys.expect("content", false);
    axe_report(d, "detail", ".detail :is(.loadstate, .ask-panel, .err)");
    ASSERT_TRUE(keys.press(" "));
    ASSERT_TRUE(keys.press(kTab));
    keys.expect("Zurück", true);
    ASSERT_FALSE(d.find_css(".detail").empty());
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("row " + waiting, true);

    // The wipe row's buttons, the first pressed by mouse, then in turn by Enter.
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Einstellungen\"]")));
    ASSERT_TRUE(d.click(d.wait_xpath("//nav[@aria-label='Einstellungen']" + button("Konto"))));
    ASSERT_TRUE(d.click(d.wait_xpath(button("Daten löschen"))));
    keys.expect("Abbrechen", false);
    ASSERT_NO_FATAL_FAILURE(keys.enter_through({"Daten löschen", "Abbrechen", "Daten löschen"}));
    axe_report(d, "settings wipe asked");
    axe_report_panes(d, "settings");
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Schließen\"]")));

    // The consent in the recording view, documented by mouse, then by turns changed and
    // documented by key; stopped by mouse with nobody listed, the speaker question.
    const std::string listed = "Im Fenster";
    ASSERT_NO_FATAL_FAILURE(record(d, keys, listed));
    axe_report(d, "recording");
    ASSERT_TRUE(d.click(d.wait_xpath(button("Einwilligung bestätigen"))));
    keys.expect("Ändern");
    ASSERT_NO_FATAL_FAILURE(
        keys.enter_through({"Einwilligung bestätigen", "Ändern", "Einwilligung bestätigen", "Ändern"}));
    axe_report(d, "recording consented");
    ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme beenden"))));
    keys.expect("1", false);
    axe_report(d, "speaker question");
    ASSERT_TRUE(d.click(d.wait_xpath("//div[@role='dialog']" + button("2"))));
    keys.expect("row " + listed);
    axe_report(d, "library rows");

    // Stopped by the shortcut, the title typed last: the consent is asked for, its first stop
    // marked. (What is typed reaches the program a moment later.)
    const std::string stopped = "Per Kuerzel";
    ASSERT_NO_FATAL_FAILURE(record(d, keys, stopped));
    ASSERT_TRUE(w.holds([&](const RecordingRow& r) { return r.title == stopped; }));
    ASSERT_EQ(shortcut(), 0);
    ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
    keys.expect("1", true);
    ASSERT_TRUE(keys.press(kEscape));

    // Stopped from the tray menu with a mouse press last, on a button of the recording view: the
    // consent is asked for, its first stop marked all the same. Started with the library's
    // button, which the dialog closed before left free.
    const std::string by_menu = "Per Menue";
    ASSERT_NO_FATAL_FAILURE(record(d, keys, by_menu));
    ASSERT_TRUE(w.holds([&](const RecordingRow& r) { return r.title == by_menu; }));
    ASSERT_TRUE(d.click(d.wait_xpath(button("Ansage vorlesen"))));
    keys.expect("Ansage ausblenden", false);
    ASSERT_TRUE(w.find_tray());
    ASSERT_TRUE(w.tray.click("Aufnahme stoppen"));
    ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
    keys.expect("1", true);
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("row " + by_menu);

    // The consent dialog of a stop from outside, come while nothing had the focus: Escape gives it
    // to the recording's row. Once after a click on the word mark, with the recording started and
    // stopped by the shortcut; once after a click beside the recording view's controls, stopped
    // from the tray menu.
    ASSERT_TRUE(d.click(d.wait_css(".wordmark")));
    keys.expect("body");
    ASSERT_EQ(shortcut(), 0);
    ASSERT_TRUE(w.holds([](const RecordingRow& r) {
      std::error_code ec;
      return r.state.text() == "recording" && std::filesystem::file_size(r.local_path, ec) > 16000 && !ec;
    }));
    ASSERT_EQ(shortcut(), 0);
    ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
    keys.expect("1", true);
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("row " + waiting);
    const std::string beside = "Daneben geklickt";
    ASSERT_NO_FATAL_FAILURE(record(d, keys, beside));
    ASSERT_TRUE(d.click(d.wait_css(".live-pill")));
    keys.expect("body");
    ASSERT_TRUE(w.tray.click("Aufnahme stoppen"));
    ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
    keys.expect("1", true);
    ASSERT_TRUE(keys.press(kEscape));
    keys.expect("row " + beside);

    // The settings opened from the tray over a running recording, closed by mouse: back on the
    // recording's title. Stopped from the tray at once: the consent is asked for all the same.
    const std::string under = "Unter den Einstellungen";
    ASSERT_NO_FATAL_FAILURE(record(d, keys, under));
    ASSERT_TRUE(w.tray.click("Einstellungen …"));
    ASSERT_FALSE(d.wait_css(".setwin").empty());
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Schließen\"]")));
    ASSERT_FALSE(d.wait_css(".rec").empty());
    keys.expect("Titel");
    ASSERT_TRUE(w.tray.click("Aufnahme stoppen"));
    EXPECT_TRUE(
        w.holds([&](const RecordingRow& r) { return r.title == under && r.state.text() == "awaiting_consent"; }));
    EXPECT_FALSE(d.wait_css("[role=\"dialog\"]").empty());

    EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
  }
}

// What is typed into the recording view just before a stop from outside the page (the shortcut,
// the tray menu) is kept: in the row, and in the upload of a recording consented in the view.
TEST(WindowEndToEnd, WhatIsTypedJustBeforeAStopFromOutsideIsKept) {
  if (const std::string why = no_window(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
  using quorvel::db::RecordingRow;
  constexpr const char* kUpload = "POST /v1/recordings";
  Window w;
  ASSERT_TRUE(w.start());
  WebDriver& d = *w.d;
  Keyboard keys(d);
  ASSERT_TRUE(quorvel::test::sign_in(d, w.server, "anna.berg@kanzlei.test"));
  ASSERT_TRUE(w.find_tray());
  // The driver's keys reach the page without passing the window, which counts what it hands on:
  // the page starts anew, signed in, and every key from here on comes to the window.
  ASSERT_EQ(d.run_async("setTimeout(() => location.reload(), 0); done(true);"), json(true));
  ASSERT_FALSE(d.wait_xpath(button("Aufnahme starten") + "[not(@disabled)]").empty());

  struct Case {
    const char* title;
    bool by_tray;  // else the shortcut
    bool consent;  // confirmed in the view: no consent hold, the upload follows at once
    int width, height;
  };
  const Case cases[] = {
      {"Kurz vor dem Kuerzel", false, false, 760, 640},
      {"Eingewilligt vor dem Menue", true, true, 760, 640},
      {"Klein vor dem Kuerzel", false, false, 560, 480},
      {"Klein eingewilligt vor dem Menue", true, true, 560, 480},
  };
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(d.resize(c.width, c.height));
    ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme starten") + "[not(@disabled)]")));
    keys.expect("Titel");
    ASSERT_TRUE(d.wait_for("/ [KM]B$/.test(document.querySelector('.rec-size')?.textContent)").is_boolean());
    if (c.consent) {
      ASSERT_TRUE(d.click(d.wait_xpath(button("Einwilligung bestätigen"))));
      ASSERT_TRUE(w.holds([](const RecordingRow& r) {
        return r.state.text() == "recording" && r.metadata_json &&
               r.metadata_json->find("\"confirmed\"") != std::string::npos;
      }));
    }
    // Typed as a user types, the keys coming to the window (the driver's keys would wait until the
    // page has handled each), and stopped a tenth of a second after the last key.
    ASSERT_TRUE(d.click(d.wait_css("input.rec-title")));
    keys.expect("Titel");
    ASSERT_EQ(std::system(("xdotool type '" + std::string(c.title) + "'").c_str()), 0);
    usleep(100'000);
    if (c.by_tray) {
      ASSERT_TRUE(w.tray.click("Aufnahme stoppen"));
    } else {
      ASSERT_EQ(std::system("xdotool key super+shift+0"), 0);
    }
    const std::string title = c.title;
    if (c.consent) {
      ++uploads;
      ASSERT_TRUE(
          quorvel::test::eventually([&] { return w.server.count(kUpload) == uploads; }, std::chrono::seconds(60)));
      // The requests are kept: a loop over a part of a temporary would read freed memory.
      const auto sent_requests = w.server.requests_to(kUpload);
      std::string sent;
      for (const auto& p : sent_requests.back().parts)
        if (p.name == "title") sent = p.content;
      EXPECT_EQ(sent, title);
      EXPECT_TRUE(w.holds([&](const RecordingRow& r) { return r.title == title && r.state.text() != "recording"; }));
    } else {
      ASSERT_FALSE(d.wait_css("[role=\"dialog\"]").empty());
      EXPECT_TRUE(
          w.holds([&](const RecordingRow& r) { return r.title == title && r.state.text() == "awaiting_consent"; }));
      ASSERT_EQ(std::system("xdotool key Escape"), 0);
      keys.expect("row " + title);
    }
  }
  EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
}

// A screen reader tells what takes the focus. A recording whose file is deleted while it runs ends
// with no dialog to follow: the focus goes to the notice that says why, and the bus hears the
// reason as the name of what gained the focus; at both window sizes.
TEST(WindowEndToEnd, AnEndWithoutADialogPutsTheFocusOnItsReason) {
  if (const std::string why = no_window(); !why.empty()) GTEST_SKIP() << why;
  if (!quorvel::test::BusFocusEvents::available())
    GTEST_SKIP() << "the accessibility client (python3-gi, gir1.2-atspi-2.0) is not installed";
  using quorvel::db::RecordingRow;
  const std::string reason =
      "Die Aufnahme wurde beendet, weil ihre Datei während der Aufnahme gelöscht wurde. Was aufgenommen wurde, ist "
      "verloren.";
  Window w;
  quorvel::test::BusFocusEvents bus(w.folder.path() / "focus-events");
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(w.start({{"NO_AT_BRIDGE", "0"}}));
  WebDriver& d = *w.d;
  Keyboard keys(d);
  ASSERT_TRUE(quorvel::test::sign_in(d, w.server, "anna.berg@kanzlei.test"));
  for (const auto& [width, height] : {std::pair{760, 640}, std::pair{560, 480}}) {
    const std::string title = "Geloescht bei " + std::to_string(width);
    SCOPED_TRACE(title);
    ASSERT_TRUE(d.resize(width, height));
    ASSERT_NO_FATAL_FAILURE(record(d, keys, title));
    std::filesystem::path file;
    ASSERT_TRUE(w.holds([&](const RecordingRow& r) {
      if (r.title != title) return false;
      file = r.local_path;
      return true;
    }));
    const size_t heard = bus.gains().size();
    std::filesystem::remove(file);
    keys.expect(reason);
    EXPECT_TRUE(quorvel::test::eventually(
        [&] {
          const auto gains = bus.gains();
          return std::any_of(gains.begin() + std::min(heard, gains.size()), gains.end(),
                             [&](const std::string& l) { return l.find(reason) != std::string::npos; });
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << "heard: " << ::testing::PrintToString(bus.gains());
    EXPECT_EQ(d.find_css("[role=\"dialog\"]"), "");
  }
}

}  // namespace

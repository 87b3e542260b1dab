// The real program under Xvfb, driven through WebKitWebDriver: the page reaches the host and back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/webdriver.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using TestFolder = quorvel::test::WindowTestFolder;
using Driver = quorvel::test::WebDriver;
constexpr const char* kDriver = quorvel::test::kWebDriver;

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
    json page = d.wait_for(
        "document.readyState === 'complete' && window.__ipc ? {origin: location.origin, title: document.title} : null");
    ASSERT_TRUE(page.is_object()) << "the page did not load";
    EXPECT_EQ(page["origin"], "app://localhost");
    EXPECT_EQ(page["title"], "Quorvel");

    const std::string call = "window.__ipc.invoke(NAME, {}).then(v => done({ok: v}), e => done({err: e}));";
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

    // Nesting is counted over the arguments alone, and a refused message says why.
    json refused = d.run_async(R"JS(
      const nested = (levels) => { let v = {}; for (let i = 1; i < levels; ++i) v = {a: v}; return v; };
      const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
      Promise.all([settle(window.__ipc.invoke('app_version', nested(128))),
                   settle(window.__ipc.invoke('app_version', nested(129))),
                   window.webkit.messageHandlers.ipc.postMessage('{"cmd":"app_version"').then(JSON.parse)])
          .then(done, (e) => done({failed: String(e)}));)JS");
    ASSERT_TRUE(refused.is_array() && refused.size() == 3) << refused.dump();
    EXPECT_EQ(refused[0], json({{"ok", "0.1.123"}}));
    EXPECT_EQ(refused[1], json({{"err", "invalid args for command app_version: JSON nested deeper than 128 levels"}}));
    EXPECT_EQ(refused[2].value("error", std::string()).rfind("invalid call: [json.exception.parse_error.101]", 0), 0u)
        << refused[2];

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
    json card = d.wait_for("document.querySelector('.ob-window')?.innerText");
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

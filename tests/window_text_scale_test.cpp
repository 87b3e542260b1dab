// The real window with the desktop's text at 1.5 times its size: the web view zooms the page by as
// much, and the window grows with it, so that the page keeps the CSS size it is laid out for at
// the default and at the smallest window, and neither the library nor the recording view scrolls
// sideways. And a GL driver that hangs while it starts keeps no window from appearing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/webdriver.h"

namespace {
using nlohmann::json;
using quorvel::test::button;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;

// A JavaScript expression: the page's size and whether it scrolls sideways.
constexpr const char* kPageFit = R"JS((() => {
  const s = document.scrollingElement;
  return {width: innerWidth, height: innerHeight, sideways: s.scrollWidth > s.clientWidth};
})())JS";
constexpr const char* kPageWhole =
    "(() => { const s = document.scrollingElement; return innerWidth >= 560 && innerHeight >= 480 && "
    "s.scrollWidth <= s.clientWidth; })()";

// The driver's pointer misses in a zoomed page (it does not scale its coordinates by the zoom):
// these presses go through the page.
bool press(WebDriver& d, const std::string& xpath) {
  const std::string find = "document.evaluate(" + json(xpath).dump() +
                           ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
  d.wait_xpath(xpath);
  return d.run_async("const e = " + find + "; if (e) e.click(); done(!!e);") == true;
}

bool sign_in_zoomed(WebDriver& d, const FakeServer& server, const std::string& email) {
  if (!d.type(d.wait_css("#ob-email"), email) || !press(d, button("Magic-Link senden"))) return false;
  const std::string token_field = d.wait_css("#ob-token");
  std::optional<std::string> token;
  if (!quorvel::test::eventually([&] { return (token = server.magic_token_for(email)).has_value(); })) return false;
  return d.type(token_field, *token) && press(d, button("Anmelden")) && !d.wait_css(".app-frame").empty();
}

TEST(WindowEndToEnd, LargeTextKeepsThePageWholeAtTheDefaultAndTheSmallestSize) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  FakeServer server;
  server.add_recording({{"title", "Quartalsbesprechung mit der Geschäftsführung über die Umstrukturierung"},
                        {"created_at", "2026-03-05T08:07:00Z"},
                        {"state", "completed"}});
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(quorvel::test::store_server(folder.path() / "data" / "com.quorvel.desktop", server));
  WebDriver d(folder.path() / "data", {{"GDK_DPI_SCALE", "1.5"}});
  ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));

  // At the default size first, then at the smallest the window allows.
  ASSERT_TRUE(sign_in_zoomed(d, server, "anna.berg@kanzlei.test"));
  EXPECT_EQ(d.wait_for("document.querySelectorAll('.v-row').length === 1"), true);
  EXPECT_EQ(d.wait_for(kPageWhole), true)
      << "library, default: " << d.run_async(std::string("done(") + kPageFit + ");").dump();
  ASSERT_TRUE(press(d, button("Aufnahme starten") + "[not(@disabled)]"));
  EXPECT_FALSE(d.wait_xpath(button("Aufnahme beenden")).empty());
  EXPECT_EQ(d.wait_for(kPageWhole), true)
      << "recording, default: " << d.run_async(std::string("done(") + kPageFit + ");").dump();

  ASSERT_TRUE(d.resize(560, 480));
  EXPECT_EQ(d.wait_for(kPageWhole), true)
      << "recording, smallest: " << d.run_async(std::string("done(") + kPageFit + ");").dump();
  ASSERT_TRUE(press(d, button("Aufnahme beenden")));
  // Back in the library with the ended recording's consent to give or leave.
  EXPECT_FALSE(d.wait_xpath(button("Aufnahme starten")).empty());
  EXPECT_EQ(d.wait_for("document.querySelectorAll('.v-row').length >= 1"), true);
  EXPECT_EQ(d.wait_for(kPageWhole), true)
      << "library, smallest: " << d.run_async(std::string("done(") + kPageFit + ");").dump();
}

TEST(WindowEndToEnd, AGlDriverThatHangsLeavesTheWindowDrawingOnTheCpu) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  WebDriver d(folder.path() / "data", {{"QUORVEL_TEST_GL_PROBE_HANGS", "1"}});
  ASSERT_TRUE(d.start_session());
  EXPECT_FALSE(d.wait_xpath(button("Magic-Link senden")).empty());
  // Logged, with the reason.
  const std::filesystem::path logs = folder.path() / "data" / "com.quorvel.desktop" / "logs";
  std::string text;
  EXPECT_TRUE(quorvel::test::eventually(
      [&] {
        text.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec)) text += quorvel::test::read_file(e.path());
        return text.find("the GL drivers did not answer in time") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << text;
  EXPECT_NE(text.find("\"drawing\":\"cpu\""), std::string::npos) << text;
}

}  // namespace

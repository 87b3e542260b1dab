// The attendee field's suggestion list in the real window, in its usual and its smallest size:
// while it stays open after a name was added, a press on the consent button still documents the
// consent and adds no name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_server.h"
#include "support/test_pki.h"
#include "support/webdriver.h"

namespace {
using nlohmann::json;
using quorvel::test::button;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;
using namespace quorvel::test::keys;

// A JavaScript expression: whether a press at the middle of the consent button lands on it.
constexpr const char* kConsentButtonFree = R"JS((() => {
  const b = [...document.querySelectorAll('.consent__actions button')].find((e) => e.textContent.trim() === 'Einwilligung bestätigen');
  if (!b) return 'no button';
  const r = b.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return b.contains(hit) || `covered by ${hit?.className}: ${hit?.textContent.trim()}`;
})())JS";

TEST(WindowEndToEnd, AttendeeListLeavesTheConsentButtonFree) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  FakeServer server;
  // Standing consents: one is added by name; the rest stay in the list, with the speakers the server knows.
  json consents = json::array();
  for (const char* name : {"Dr. Weber", "Frau Lang", "Jonas Keller", "Ole Brandt", "Sven Hartmann", "Zeller"})
    consents.push_back({{"id", std::string("c-") + name}, {"name", name}, {"method", "written"}});
  server.script("GET /v1/consents", {.body = json{{"items", consents}}.dump(), .times = -1});
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(quorvel::test::store_server(folder.path() / "data" / "com.quorvel.desktop", server));
  WebDriver d(folder.path() / "data");
  ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));

  ASSERT_TRUE(quorvel::test::sign_in(d, server, "anna.berg@kanzlei.test"));
  ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme starten") + "[not(@disabled)]")));

  for (const auto& [width, height] : {std::pair{760, 640}, std::pair{560, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_TRUE(d.resize(width, height));
    EXPECT_EQ(d.wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)),
              true);
    const std::string attendee = d.wait_css("input.tag__in");
    ASSERT_TRUE(d.type(attendee, std::string("Jonas Keller") + kEnter));
    EXPECT_EQ(d.wait_for("document.querySelectorAll('.rec-roster .combo__opt').length >= 6"), true);
    EXPECT_EQ(d.wait_for(std::string(kConsentButtonFree) + " === true"), true)
        << d.run_async(std::string("done(") + kConsentButtonFree + ");").dump();
    EXPECT_EQ(d.wait_for("document.documentElement.scrollHeight <= innerHeight"), true);

    ASSERT_TRUE(d.click(d.wait_xpath(button("Einwilligung bestätigen"))));
    EXPECT_EQ(d.wait_for("document.querySelector('.consent__ok')?.textContent"), "✓ Einwilligung dokumentiert");
    EXPECT_EQ(
        d.wait_for("[...document.querySelectorAll('.rec .tag')].map((t) => t.textContent.replace('×', '').trim())"),
        json::array({"Jonas Keller"}));
    ASSERT_TRUE(d.click(d.wait_xpath(button("Ändern"))));
    ASSERT_TRUE(d.click(d.wait_css(".rec .tag button[aria-label=\"Entfernen\"]")));
    EXPECT_EQ(d.wait_for("document.querySelectorAll('.rec .tag').length === 0"), true);
  }
  ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme beenden"))));
  EXPECT_FALSE(d.wait_xpath(button("Aufnahme starten")).empty());
  // The lists' placement was refused nothing by the page's policy.
  EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
}

}  // namespace

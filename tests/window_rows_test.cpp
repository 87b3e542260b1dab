// Library rows with titles longer than the window, in the real window at its usual and its
// smallest size: the state dot stays beside the title, the title ends in an ellipsis, and the
// badges and buttons stay on its line, inside the window.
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
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;

// A JavaScript expression: what is wrong with each row, an empty list when nothing is.
constexpr const char* kRowFaults = R"JS((() => {
  const box = (e) => e.getBoundingClientRect();
  const beside = (a, b) => a.top < b.bottom && a.bottom > b.top;
  const out = [];
  for (const r of document.querySelectorAll('.v-row')) {
    const title = r.querySelector('.v-row__title');
    const main = box(r.querySelector('.row-main'));
    const dot = box(r.querySelector('.v-row__state'));
    const ends = [...r.querySelectorAll('.v-badge, button, .row-chev')].map(box);
    const name = title.textContent.slice(0, 20);
    if (!beside(dot, main) || dot.right > box(title).left) out.push(name + ': the dot is not beside the title');
    if (!(title.scrollWidth > title.clientWidth)) out.push(name + ': the title is not shortened');
    if (!ends.every((b) => beside(b, main) && b.left >= main.right)) out.push(name + ': the end is not beside the title');
    if (![dot, box(title), ...ends].every((b) => b.left >= 0 && b.right <= innerWidth)) out.push(name + ': outside the window');
  }
  return out;
})())JS";

TEST(WindowEndToEnd, LongTitlesKeepTheirLibraryRowOnOneLine) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  FakeServer server;
  const std::string long_title =
      "Quartalsbesprechung mit der Geschäftsführung über die Umstrukturierung der Abteilungen und die Planung des "
      "nächsten Geschäftsjahres";
  // This title is one word with no spaces, so it cannot wrap at a space; the row must still cut it
  // to one line with an ellipsis, just as it does the long sentence above.
  const std::string word = "Donaudampfschifffahrtselektrizitätenhauptbetriebswerkbauunterbeamtengesellschaft";
  server.add_recording({{"title", long_title}, {"created_at", "2026-03-05T08:07:00Z"}, {"state", "completed"}});
  server.add_recording({{"title", word}, {"created_at", "2026-03-04T08:07:00Z"}, {"state", "completed"}});
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_TRUE(quorvel::test::store_server(folder.path() / "data" / "com.quorvel.desktop", server));
  WebDriver d(folder.path() / "data");
  ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));
  ASSERT_TRUE(quorvel::test::sign_in(d, server, "anna.berg@kanzlei.test"));
  // Both rows must be present before the checks run, because kRowFaults over zero rows returns an
  // empty list and would pass without testing anything.
  EXPECT_EQ(d.wait_for("document.querySelectorAll('.v-row').length === 2"), true);

  // The same checks run at the usual size, 760x640, and then at the smallest, 560x480, with the
  // window staying at the second size afterwards.
  for (const auto& [width, height] : {std::pair{760, 640}, std::pair{560, 480}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_TRUE(d.resize(width, height));
    // The resize can return before the page has seen the new size, so the test waits until
    // innerWidth and innerHeight match exactly before measuring.
    EXPECT_EQ(d.wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)),
              true);
    // The check passes once kRowFaults returns no faults; on failure, the message runs the
    // expression again through run_async's done callback and prints each fault it found.
    EXPECT_EQ(d.wait_for(std::string(kRowFaults) + ".length === 0"), true)
        << d.run_async(std::string("done(") + kRowFaults + ");").dump();
    // Besides the row checks, the document as a whole must not be wider than the window, which
    // would also catch overflow outside the rows.
    EXPECT_EQ(d.wait_for("document.documentElement.scrollWidth <= innerWidth"), true);
  }
}

}  // namespace

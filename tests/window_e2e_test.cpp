// The whole program in its real window, driven like a user through WebKitWebDriver, against the
// local HTTPS server and the session's virtual microphone: sign in, record with consent, upload,
// edit the summary, ask, open a source, sign out.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/test_pki.h"
#include "support/webdriver.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::test::button;
using quorvel::test::eventually;
using quorvel::test::row_badge;
using quorvel::test::WebDriver;
using quorvel::testing::FakeServer;
using namespace quorvel::test::keys;

constexpr const char* kUpload = "POST /v1/recordings";

struct Row {
  std::string title, state, local_path;
  std::optional<std::string> remote_id;
  json metadata;
};

// The one recording row, read from the program's database while it runs.
std::optional<Row> only_row(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::optional<Row> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title, state, local_path, remote_id, metadata_json FROM recordings", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) -> std::optional<std::string> {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
      };
      out = Row{text(0).value_or(""), text(1).value_or(""), text(2).value_or(""), text(3),
                json::parse(text(4).value_or("null"), nullptr, false)};
      if (sqlite3_step(st) == SQLITE_ROW) out.reset();  // more than one
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// A JavaScript expression: the open suggestion lists, once the focus is in the field `focused`.
std::string open_lists_from(const std::string& focused) {
  return "document.activeElement?.matches(" + json(focused).dump() +
         ") && [...document.querySelectorAll('.combo__pop')].map((p) => p.closest('.rec-controls') ? 'Mandant' : "
         "'Teilnehmer')";
}

json summary_body() {
  json structured = {
      {"summary_markdown", "Besprechung zur Klage."},
      {"sections", {{{"heading", "Fristen"}, {"points", {"Klage bis Freitag einreichen"}}}}},
      {"action_items", {{{"task", "Schriftsatz entwerfen"}, {"owner", "Anna"}, {"due_date", "2026-12-18"}}}}};
  return {{"summary",
           {{"content_markdown", "Besprechung zur Klage."},
            {"content_structured", structured},
            {"model_used", "test-model"},
            {"prompt_version", "v1"},
            {"is_edited", false}}}};
}

TEST(WindowEndToEnd, SignInRecordUploadEditAskSignOut) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
  if (access(quorvel::test::kWebDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  FakeServer server;
  server.script("GET /v1/recordings/{id}/summary", {.body = summary_body().dump(), .times = -1});
  // Standing consents: the attendee field has several suggestions to offer.
  json consents = json::array();
  for (const char* name : {"Dr. Weber", "Frau Lang", "Ole Brandt", "Sven Hartmann"})
    consents.push_back({{"id", std::string("c-") + name}, {"name", name}, {"method", "written"}});
  server.script("GET /v1/consents", {.body = json{{"items", consents}}.dump(), .times = -1});
  quorvel::test::WindowTestFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const fs::path opened = folder.path() / "opened-urls";
  const fs::path data = folder.path() / "data" / "com.quorvel.desktop";
  ASSERT_TRUE(quorvel::test::store_server(data, server));
  const std::string email = "anna.berg@kanzlei.test", title = "Mandantengespraech Berger";
  {
    WebDriver d(folder.path() / "data", {{"QUORVEL_TEST_OPENED_URLS", opened.string()}});
    ASSERT_TRUE(d.start_session({"--ca-file", quorvel::testing::test_pki().ca_pem.string()}));

    // Signed out: the card.
    ASSERT_FALSE(d.wait_css(".ob-window").empty());

    // Sign in with the token of the magic link.
    ASSERT_TRUE(d.type(d.wait_css("#ob-email"), email));
    ASSERT_TRUE(quorvel::test::sign_in_by_link(d, server, email));

    // A recording from the library, annotated while it runs, consent documented.
    ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme starten") + "[not(@disabled)]")));
    ASSERT_TRUE(d.type(d.wait_css("input.rec-title"), title));
    const std::string mandant = d.wait_css("input.combo__in");
    ASSERT_TRUE(d.type(mandant, "Berger GmbH"));
    EXPECT_EQ(d.wait_for(open_lists_from("input.combo__in")), json::array({"Mandant"}));
    // Tab on to the attendees: the Mandant list closes behind.
    ASSERT_TRUE(d.type(mandant, kTab));
    EXPECT_EQ(d.wait_for(open_lists_from("input.tag__in")), json::array({"Teilnehmer"}));
    const std::string attendee = d.wait_css("input.tag__in");
    ASSERT_TRUE(d.type(attendee, std::string("Jonas Keller") + kEnter));
    ASSERT_TRUE(d.wait_for("document.querySelector('.spk-summary')?.textContent.includes('2 Sprecher')").is_boolean());
    // The list stays open after the name until the focus moves on.
    EXPECT_EQ(d.wait_for("document.querySelectorAll('.rec-roster .combo__opt').length >= 4"), true);
    ASSERT_TRUE(d.type(attendee, kTab));
    EXPECT_EQ(d.wait_for(open_lists_from(":not(input.tag__in)")), json::array());
    ASSERT_TRUE(d.click(d.wait_xpath(button("Einwilligung bestätigen"))));
    ASSERT_EQ(d.wait_for("document.querySelector('.consent__ok')?.textContent"), "✓ Einwilligung dokumentiert");

    // Stopped, once the host has written sound from the microphone, while the server holds the upload's answer: the row
    // waits in its uploading state.
    ASSERT_TRUE(d.wait_for("/ [KM]B$/.test(document.querySelector('.rec-size')?.textContent)").is_boolean());
    server.hold(kUpload, 1 << 30);
    ASSERT_TRUE(d.click(d.wait_xpath(button("Aufnahme beenden"))));
    ASSERT_TRUE(eventually([&] { return server.count(kUpload) == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(d.wait_for(row_badge(title) + " === 'Wird hochgeladen' && 'Wird hochgeladen'"), "Wird hochgeladen");
    std::optional<Row> row = only_row(data / "quorvel.db");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, title);
    EXPECT_EQ(row->state, "uploading");
    EXPECT_EQ(row->metadata.value("mandant", ""), "Berger GmbH") << row->metadata.dump();
    EXPECT_EQ(row->metadata.value("attendees", json()), json::array({"Jonas Keller"})) << row->metadata.dump();
    EXPECT_EQ(row->metadata.value("expected_speakers", 0), 2) << row->metadata.dump();
    ASSERT_TRUE(row->metadata.contains("consent") && row->metadata["consent"].is_object()) << row->metadata.dump();
    EXPECT_EQ(row->metadata["consent"].value("method", ""), "verbal_recorded") << row->metadata.dump();
    {
      std::ifstream wav(row->local_path, std::ios::binary);
      std::string head(12, '\0');
      ASSERT_TRUE(wav.read(head.data(), 12)) << row->local_path;
      EXPECT_EQ(head.substr(0, 4), "RIFF");
      EXPECT_EQ(head.substr(8, 4), "WAVE");
      EXPECT_GT(fs::file_size(row->local_path), 44u);
    }

    // Let it go: uploaded, processed by the server, completed in the list.
    server.release(kUpload);
    EXPECT_EQ(d.wait_for(row_badge(title) + " === 'Abgeschlossen' && 'Abgeschlossen'"), "Abgeschlossen");
    const auto uploads = server.requests_to(kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    std::string sent_title;
    for (const auto& p : uploads[0].parts)
      if (p.name == "title") sent_title = p.content;
    EXPECT_EQ(sent_title, title);
    ASSERT_TRUE(eventually([&] {
      row = only_row(data / "quorvel.db");
      return row && row->state == "completed" && row->remote_id;
    }));
    const std::string remote_id = *row->remote_id;

    // Opened: its summary, one point edited and saved to the server.
    ASSERT_TRUE(
        d.click(d.wait_xpath("//div[@role='button'][.//div[contains(@class,'v-row__title') and "
                             "normalize-space()='" +
                             title + "']]")));
    EXPECT_EQ(d.wait_for("document.querySelector('.detail .detail-title')?.textContent"), title);
    const std::string point = d.wait_css("div[role=\"document\"].smdoc [data-point]");
    json placed = d.run_async(R"JS(
      window.__qvStatuses = [];
      const doc = document.querySelector('.smdoc');
      new MutationObserver(() => {
        const s = doc.querySelector('.smdoc__status')?.textContent;
        if (s && window.__qvStatuses.at(-1) !== s) window.__qvStatuses.push(s);
      }).observe(doc, {subtree: true, childList: true, characterData: true});
      const p = doc.querySelector('[data-point]');
      p.focus();
      const range = document.createRange();
      range.selectNodeContents(p);
      range.collapse(false);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      done(p.getAttribute('aria-label'));)JS");
    EXPECT_EQ(placed, "Stichpunkt");
    ASSERT_TRUE(d.type(point, " (geprueft)"));
    const std::string edited = "Klage bis Freitag einreichen (geprueft)";
    EXPECT_EQ(d.wait_for("document.querySelector('[data-point]').textContent === " + json(edited).dump()), true);
    // Saved once typing rests: the whole line, as a point under its heading.
    const std::string line = "## Fristen\n\n- " + edited + "\n";
    std::vector<quorvel::testing::SeenRequest> patches;
    EXPECT_TRUE(eventually(
        [&] {
          patches = server.requests_to("PATCH /v1/recordings/{id}/summary");
          return !patches.empty() &&
                 patches.back().json().value("content_markdown", "").find(line) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << (patches.empty() ? "no save" : patches.back().body);
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back().target, "/v1/recordings/" + remote_id + "/summary");
    json statuses = d.wait_for("window.__qvStatuses.at(-1) === 'Gespeichert' && window.__qvStatuses");
    ASSERT_TRUE(statuses.is_array()) << statuses.dump();
    EXPECT_EQ(statuses.front(), "Speichert …") << statuses.dump();

    // Blanks typed, or left by Backspace, reach the server as blanks; B marks the text itself,
    // also on a heading, which is drawn bold already.
    auto caret_after = [&](const std::string& selector, const std::string& text) {
      return d.run_async("const [el, text] = [document.querySelector(" + json(selector).dump() + "), " +
                         json(text).dump() + R"JS(];
        el.focus();
        let left = el.textContent.indexOf(text) + text.length;
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let t = walk.nextNode(); t; left -= t.length, t = walk.nextNode()) {
          if (left <= t.length) {
            getSelection().collapse(t, left);
            break;
          }
        }
        done(true);)JS");
    };
    const std::string heading = d.wait_css("div[role=\"document\"].smdoc [data-heading]");
    ASSERT_EQ(caret_after("[data-point]", "Klage bis"), true);
    // The focused block shows it with the fields' accent line.
    EXPECT_EQ(d.wait_for("getComputedStyle(document.activeElement).boxShadow.includes('rgb(122, 31, 43)')"), true);
    ASSERT_TRUE(d.type(point, std::string(kBackspace) + kBackspace + kBackspace));
    ASSERT_EQ(caret_after("[data-point]", "(geprueft)"), true);
    ASSERT_TRUE(d.type(point, std::string(kControl) + "b"));
    ASSERT_TRUE(d.type(point, " sofort"));
    ASSERT_EQ(caret_after("[data-heading]", "Fristen"), true);
    ASSERT_TRUE(d.type(heading, "  und  Termine"));
    ASSERT_TRUE(d.type(heading, std::string(kControl) + "a"));
    ASSERT_TRUE(d.type(heading, std::string(kControl) + "b"));
    const std::string marked = "## **Fristen  und  Termine**\n\n- Klage  Freitag einreichen (geprueft) **sofort**\n";
    EXPECT_TRUE(eventually(
        [&] {
          patches = server.requests_to("PATCH /v1/recordings/{id}/summary");
          return patches.back().json().value("content_markdown", "").find(marked) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << json(patches.back().body).dump(-1, ' ', true);  // no-break spaces as \u00a0

    // A question, its answer and source, and the source opened at its second in the dashboard.
    ASSERT_TRUE(d.type(d.wait_css(".ask-panel textarea"), std::string("Welche Fristen?") + kEnter));
    EXPECT_EQ(d.wait_for("document.querySelector('.ask-panel .ask-answer')?.textContent"), "Antwort: Welche Fristen?");
    EXPECT_EQ(d.wait_for("document.querySelector('.ask-panel .srcs-label')?.textContent"), "Quellen (1)");
    ASSERT_TRUE(d.click(d.wait_css(".ask-panel .src-row")));
    ASSERT_TRUE(d.click(d.wait_xpath(button("zur Audiostelle im Dashboard"))));
    ASSERT_TRUE(eventually([&] { return lines_of(opened).size() == 1; }));
    ASSERT_TRUE(d.click(d.wait_xpath("//footer[contains(@class,'detail-foot')]" + button("Im Dashboard öffnen"))));
    ASSERT_TRUE(eventually([&] { return lines_of(opened).size() == 2; }));
    const auto handovers = server.requests_to("POST /v1/auth/handover/issue");
    ASSERT_EQ(handovers.size(), 2u);
    EXPECT_EQ(handovers[0].json(), json({{"redirect_to", "/app/aufnahmen/" + remote_id + "?t=12&tab=audio"}}));
    EXPECT_EQ(handovers[1].json(), json({{"redirect_to", "/app/aufnahmen/" + remote_id}}));
    for (const auto& url : lines_of(opened))
      EXPECT_EQ(url.rfind("https://dashboard.quorvel.test/handover?code=H", 0), 0u) << url;

    // Back to the library, then the account in the settings: signed out, the card again.
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Zurück\"]")));
    ASSERT_TRUE(d.click(d.wait_css("button[aria-label=\"Einstellungen\"]")));
    ASSERT_TRUE(d.click(d.wait_xpath("//nav[@aria-label='Einstellungen']" + button("Konto"))));
    ASSERT_TRUE(d.click(d.wait_xpath(button("Abmelden"))));
    ASSERT_FALSE(d.wait_css(".ob-window").empty());
    EXPECT_EQ(server.count("POST /v1/auth/logout"), 1u);

    // Nothing the page did was refused by its policy.
    EXPECT_EQ(d.run_async("done(window.__qvPolicyViolations);"), json::array());
  }
}

}  // namespace

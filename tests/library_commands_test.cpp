// The library commands through the dispatcher, with a real database file, real files and real
// libcurl against the HTTPS test server.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "api/client.h"
#include "commands/library/library.h"
#include "db/db.h"
#include "db/pool.h"
#include "db/recordings.h"
#include "lib.h"
#include "session_store/memory_backend.h"
#include "settings/store.h"
#include "shell/headless/headless_shell.h"
#include "state.h"
#include "support/app_state.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wav_bytes.h"
#include "tray.h"
#include "upload/job.h"
#include "upload/wav_reader.h"

namespace quorvel {
namespace {

using testing::FakeServer;
using testing::Scripted;
namespace fs = std::filesystem;

// One local row as the tests describe it; the defaults give a completed row started at a fixed
// instant, and an unset optional becomes SQL NULL in add().
struct RowSpec {
  std::string id;
  std::string started = "2026-07-03T09:00:00+00:00";
  std::string state = "completed";
  // The server's id for the row; when set, the list matches the row to the server item of that id.
  std::optional<std::string> remote;
  std::optional<std::string> metadata;
  std::optional<std::string> error;
  std::optional<std::string> title;
};

// One isolated app per test: its own folder, a fake HTTPS server, app state with tokens kept in
// memory, and a headless shell that owns the state and records emitted event names.
struct LibRig {
  test::TempDir dir;
  FakeServer server;
  std::shared_ptr<AppState> state;
  std::unique_ptr<shell::HeadlessShell> shell;
  // Guards events, since on_emit may be called from threads other than the test's.
  std::mutex mu;
  std::vector<std::string> events;

  LibRig() {
    register_commands();
    state = testing::make_app_state(dir.path(), server.base_url(), std::make_shared<session_store::MemoryBackend>());
    shell = std::make_unique<shell::HeadlessShell>(dir.path());
    shell->manage(state);
    // Only the event name is kept; tests count names such as auth:expired.
    shell->on_emit = [this](const std::string& e, const Json&) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
  }

  // Puts server-issued tokens straight into the state, signing in without a login request; tests
  // sign out by setting both tokens to nullopt.
  void sign_in() {
    auto [a, r] = server.issue_tokens();
    state->access_token.set(a);
    state->refresh_token.set(r);
  }

  // {"ok": value} or {"err": value}, as the page receives it.
  Json call(const std::string& cmd, const std::string& args = "{}") {
    // The strict parse keeps duplicate keys apart and they are handed to the handler, so a key
    // sent twice can be refused, as LimitsAndBadArguments checks.
    auto doc = json::parse_strict(args);
    EXPECT_TRUE(doc) << args;
    // The callback holds its own copy of the shared promise, so the promise stays alive for an
    // answer that arrives on another thread.
    auto p = std::make_shared<std::promise<Json>>();
    auto f = p->get_future();
    const bool handled = invoke_handler(*shell, cmd, doc->value, doc->duplicates, [p](bool ok, Json v) {
      Json o = Json::object();
      o[ok ? "ok" : "err"] = std::move(v);
      p->set_value(std::move(o));
    });
    EXPECT_TRUE(handled) << cmd;
    // An unknown command or no answer within 60 seconds yields the string "no answer", which fails
    // every comparison instead of blocking the test.
    if (!handled || f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Json("no answer");
    return f.get();
  }
  std::string call_text(const std::string& cmd, const std::string& args = "{}") { return json::dump(call(cmd, args)); }

  // The WAV path stored as each row's local path; add() writes files beside it when asked.
  fs::path wav(const std::string& id) const { return dir / "recordings" / (id + ".wav"); }

  void add(const RowSpec& r, bool with_files = false) {
    // insert takes id, title, path, start and metadata; state, remote id and error are set by the
    // UPDATE after it.
    ASSERT_TRUE(db::recordings::insert(state->db, r.id, r.title, wav(r.id).string(), r.started, r.metadata));
    // An empty optional binds as NULL, a set one as its text.
    auto opt = [](const std::optional<std::string>& v) -> db::Param {
      if (v) return *v;
      return nullptr;
    };
    ASSERT_TRUE(state->db->execute("UPDATE recordings SET state = ?1, remote_id = ?2, error_message = ?3 WHERE id = ?4",
                                   {r.state, opt(r.remote), opt(r.error), r.id}));
    // Writes both a .wav and an .ogg with placeholder bytes, so delete tests can count what is
    // left.
    if (with_files)
      for (const char* ext : {".wav", ".ogg"}) std::ofstream(dir / "recordings" / (r.id + ext)) << "audio";
  }
  // Dereferences both the result and the row, so the row must exist.
  std::string state_of(const std::string& id) { return (*db::recordings::get(state->db, id))->state.text(); }
  size_t event_count(const std::string& name) {
    std::lock_guard lk(mu);
    return std::count(events.begin(), events.end(), name);
  }
  // Drains the upload queue: each call returns the ids sent since the previous call, skipping
  // messages that are not ids.
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    while (auto m = state->upload_queue->try_recv())
      if (auto* id = std::get_if<std::string>(&*m)) ids.push_back(*id);
    return ids;
  }
};

// Key, localId (or "-") and source of each item, in order.
std::string shape(const Json& list) {
  std::string out;
  // For example, a local row l1 gives l1:l1:desktop and a server item s1 with source_type web
  // gives s1:-:web.
  for (const auto& i : list) {
    if (!out.empty()) out += " ";
    out += i["key"].get<std::string>() + ":" + (i["localId"].is_null() ? "-" : i["localId"].get<std::string>()) + ":" +
           i["source"].get<std::string>();
  }
  return out;
}

// recordings_list merges local rows and server items into one list, newest first, and each case
// pins one rule of the order or the matching.
TEST(LibraryList, MergeCases) {
  struct Case {
    const char* name;
    std::vector<RowSpec> local;
    std::vector<Json> server;  // oldest first, as the test server lists newest first
    std::string expected;
  };
  // Worked orders: 12:00+02:00 is 10:00Z, the same instant as l1, and the server item goes first;
  // .250 > .1 > .000 seconds gives b, s1, a. A row whose remote id the server no longer lists is
  // left out, and a server time without offset sorts ahead of everything, even a local start in
  // 2099.
  const std::vector<Case> cases = {
      {"local only",
       {{.id = "l1", .started = "2026-07-03T09:00:00+00:00"}, {.id = "l2", .started = "2026-07-03T10:00:00Z"}},
       {},
       "l2:l2:desktop l1:l1:desktop"},
      {"server only", {}, {{{"id", "s1"}, {"created_at", "2026-07-03T09:00:00Z"}, {"source_type", "web"}}}, "s1:-:web"},
      {"matched by remote id",
       {{.id = "l1", .started = "2026-07-03T09:00:00Z", .remote = "s1"}},
       {{{"id", "s1"}, {"created_at", "2026-07-03T09:00:01Z"}}},
       "s1:l1:desktop"},
      {"uploaded row the server does not list",
       {{.id = "l1", .remote = "gone"}, {.id = "l2", .started = "2026-07-03T08:00:00Z"}},
       {{{"id", "s1"}, {"created_at", "2026-07-03T07:00:00Z"}}},
       "l2:l2:desktop s1:-:desktop"},
      {"equal instants keep the server first",
       {{.id = "l1", .started = "2026-07-03T10:00:00Z"}},
       {{{"id", "s1"}, {"created_at", "2026-07-03T12:00:00+02:00"}}},
       "s1:-:desktop l1:l1:desktop"},
      {"a server time without offset comes first",
       {{.id = "l1", .started = "2099-01-01T00:00:00Z"}},
       {{{"id", "s2"}, {"created_at", "2026-07-03T11:00:00Z"}}, {{"id", "s1"}, {"created_at", "2026-07-03T10:00:00"}}},
       "s1:-:desktop l1:l1:desktop s2:-:desktop"},
      {"milliseconds decide, fractions .000/.250",
       {{.id = "a", .started = "2026-07-03T09:14:05.000Z"}, {.id = "b", .started = "2026-07-03T09:14:05.250+00:00"}},
       {{{"id", "s1"}, {"created_at", "2026-07-03T09:14:05.1Z"}}},
       "b:b:desktop s1:-:desktop a:a:desktop"},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so no rows or server items carry over.
    LibRig rig;
    rig.sign_in();
    for (const auto& r : c.local) rig.add(r);
    for (const auto& s : c.server) rig.server.add_recording(s);
    Json r = rig.call("recordings_list");
    ASSERT_TRUE(r.contains("ok")) << c.name << ": " << json::dump(r);
    EXPECT_EQ(shape(r["ok"]), c.expected) << c.name;
    // Listing while signed in emits no auth:expired.
    EXPECT_EQ(rig.event_count("auth:expired"), 0u) << c.name;
  }
}

// Every field of one server item and one local item, plus how mandant and createdAt are
// normalised.
TEST(LibraryList, ItemsOfBothKinds) {
  LibRig rig;
  rig.sign_in();
  // Mandant is trimmed of spaces and of the no-break space, giving "Kanzlei Roth"; a failed local
  // row offers a retry but no audio to open.
  rig.add({.id = "l1",
           .started = "2026-07-03T09:14:05.250+00:00",
           .state = "failed",
           .metadata = R"({"mandant":" \u00a0Kanzlei Roth ","consent":{"status":"confirmed"}})",
           .error = "retry budget exhausted",
           .title = "Jour fixe"},
          true);
  // Metadata that is not JSON yields a null mandant, and a start with .000 seconds is listed
  // without the fraction, as 09:14:05+00:00.
  rig.add(
      {.id = "l2", .started = "2026-07-03T09:14:05.000+00:00", .state = "awaiting_consent", .metadata = "not json"});
  // A non-string mandant also lists as null, and the uploaded state maps to processing.
  rig.add({.id = "l3", .started = "2026-07-03T09:00:00+00:00", .state = "uploaded", .metadata = R"({"mandant":7})"});
  rig.server.add_recording({{"id", "s1"},
                            {"created_at", "2026-07-03T09:30:00Z"},
                            {"state", "transcribing"},
                            {"title", "Vom Server"},
                            {"extra_metadata", {{"mandant", "  Müller  "}}}});
  // Newest first: s1 at 09:30, then l1, l2 and l3 by their starts.
  Json list = rig.call("recordings_list")["ok"];
  ASSERT_EQ(list.size(), 4u) << json::dump(list);
  EXPECT_EQ(
      json::dump(list[0]),
      R"({"key":"s1","localId":null,"remoteId":"s1","title":"Vom Server","status":"processing",)"
      R"("rawState":"transcribing","createdAt":"2026-07-03T09:30:00Z","source":"desktop","mandant":"Müller",)"
      R"("audioFormat":"ogg","sizeBytes":1000,"canOpen":true,"canRetry":false,"audioMissing":false,"errorMessage":null,)"
      R"("consentPending":false})");
  EXPECT_EQ(json::dump(list[1]),
            R"({"key":"l1","localId":"l1","remoteId":null,"title":"Jour fixe","status":"failed","rawState":"failed",)"
            R"("createdAt":"2026-07-03T09:14:05.250+00:00","source":"desktop","mandant":"Kanzlei Roth",)"
            R"("audioFormat":null,"sizeBytes":null,"canOpen":false,"canRetry":true,"audioMissing":false,)"
            R"("errorMessage":"retry budget exhausted","consentPending":false})");
  EXPECT_EQ(list[2]["createdAt"], "2026-07-03T09:14:05+00:00");
  EXPECT_EQ(list[2]["status"], "awaiting_consent");
  EXPECT_EQ(list[2]["consentPending"], true);
  EXPECT_TRUE(list[2]["mandant"].is_null());
  EXPECT_EQ(list[3]["status"], "processing");
  EXPECT_TRUE(list[3]["mandant"].is_null());
}

// The mapping is exact and case-sensitive: recorded and encoding show as uploading, while deleted,
// Completed and the empty string fall back to processing.
TEST(LibraryList, StatusMapping) {
  const std::pair<const char*, const char*> table[] = {
      {"recording", "recording"}, {"recorded", "uploading"},   {"encoding", "uploading"},
      {"uploading", "uploading"}, {"uploaded", "processing"},  {"processing", "processing"},
      {"completed", "completed"}, {"failed", "failed"},        {"awaiting_consent", "awaiting_consent"},
      {"deleted", "processing"},  {"Completed", "processing"}, {"", "processing"}};
  for (auto [state, status] : table) EXPECT_STREQ(commands::library::status_for_state(state), status) << state;
}

// When the server list cannot be had, for any of these reasons, the local rows are listed alone.
TEST(LibraryList, WithoutTheServersListTheLocalRowsStand) {
  struct Case {
    const char* name;
    std::optional<Scripted> answer;  // none: signed out
    bool unreachable = false;
  };
  const Case cases[] = {
      {"signed out", std::nullopt},
      {"unreachable", Scripted{}, true},
      {"server error", Scripted{.status = 500, .body = "down"}},
      {"malformed", Scripted{.body = R"({"items":[)"}},
      {"truncated", Scripted{.body = R"({"items":[]})", .drop_mid_body = true}},
      {"wrong type", Scripted{.body = R"({"items":[{"id":"s1","created_at":"2026-07-03T09:00:00Z","audio":null}]})"}},
      {"not json", Scripted{.body = "<html>", .content_type = "text/html"}},
  };
  for (const auto& c : cases) {
    LibRig rig;
    rig.add({.id = "l1", .started = "2026-07-03T09:00:00Z", .remote = "s1"});
    rig.add({.id = "l2", .started = "2026-07-03T10:00:00Z"});
    // The deleted row is left out in every case.
    rig.add({.id = "l3", .state = "deleted"});
    if (c.answer) {
      rig.sign_in();
      rig.server.script("GET /v1/recordings", *c.answer);
    }
    // Points the client at port 9 of the loopback address, so the list request fails to connect.
    if (c.unreachable) rig.state->api->value->set_base_url("https://127.0.0.1:9");
    Json list = rig.call("recordings_list")["ok"];
    // Unlike a successful list that lacks s1, a failed list keeps l1, with its remote id and
    // canOpen.
    EXPECT_EQ(shape(list), "l2:l2:desktop l1:l1:desktop") << c.name;
    EXPECT_EQ(list[1]["canOpen"], true) << c.name;
    EXPECT_EQ(list[1]["remoteId"], "s1") << c.name;
    // Only the signed-out case emits auth:expired, once; a failing server does not end the
    // session.
    EXPECT_EQ(rig.event_count("auth:expired"), c.answer ? 0u : 1u) << c.name;
  }
}

// limit is clamped into the server's range and also caps the local rows; bad values are refused
// before any request.
TEST(LibraryList, LimitsAndBadArguments) {
  LibRig rig;
  rig.sign_in();
  for (int i = 0; i < 3; ++i)
    rig.add({.id = "l" + std::to_string(i), .started = fmt::format("2026-07-0{}T09:00:00Z", i + 1)});
  // Worked: no limit asks for 50; 0 asks for 1 yet lists nothing; 500 asks for 100; offset does
  // not reach the request target.
  const std::tuple<const char*, const char*, size_t> limits[] = {
      {"{}", "/v1/recordings?limit=50", 3},
      {R"({"limit":null,"offset":20})", "/v1/recordings?limit=50", 3},
      {R"({"limit":0})", "/v1/recordings?limit=1", 0},
      {R"({"limit":2})", "/v1/recordings?limit=2", 2},
      {R"({"limit":500})", "/v1/recordings?limit=100", 3}};
  for (auto [args, target, n] : limits) {
    rig.server.clear_requests();
    Json r = rig.call("recordings_list", args);
    ASSERT_TRUE(r.contains("ok")) << args << json::dump(r);
    EXPECT_EQ(r["ok"].size(), n) << args;
    ASSERT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(rig.server.requests()[0].target, target);
  }
  // limit and offset must be whole numbers from 0 to 4294967295; 5.0 is refused like 2.5, and a
  // key sent twice is refused too.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"limit":-1})",
       "invalid args `limit` for command `recordings_list`: invalid type: integer `-1`, expected u32"},
      {R"({"limit":2.5})",
       "invalid args `limit` for command `recordings_list`: invalid type: floating point `2.5`, expected u32"},
      {R"({"limit":5.0})",
       "invalid args `limit` for command `recordings_list`: invalid type: floating point `5.0`, expected u32"},
      {R"({"limit":4294967296})",
       "invalid args `limit` for command `recordings_list`: invalid type: integer `4294967296`, expected u32"},
      {R"({"limit":"5"})",
       "invalid args `limit` for command `recordings_list`: invalid type: string \"5\", expected u32"},
      {R"({"offset":-3})",
       "invalid args `offset` for command `recordings_list`: invalid type: integer `-3`, expected u32"},
      {R"({"limit":1,"limit":2})", "invalid args `limit` for command `recordings_list`: duplicate field `limit`"},
  };
  rig.server.clear_requests();
  for (auto [args, text] : bad) EXPECT_EQ(rig.call("recordings_list", args), Json({{"err", text}})) << args;
  // None of the refused calls reached the server.
  EXPECT_EQ(rig.server.requests().size(), 0u);
}

// Suggestions gather mandanten from the recordings and teilnehmer from their attendee arrays and
// from the speaker profiles, trimmed, without blanks or duplicates, sorted by bytes.
TEST(LibrarySuggestions, TrimmedDistinctByteOrder) {
  LibRig rig;
  rig.sign_in();
  // The empty profile is dropped and " Zoe " trims to Zoe.
  rig.server.set_speaker_profiles({" Zoe ", "anna", "", "Jonas Keller"});
  rig.server.add_recording(
      {{"extra_metadata", {{"mandant", "Ärger"}, {"attendees", {"anna", " ", 5, " Jonas Keller "}}}}});
  // attendees given as a plain string is not read as a name: once the profiles fail, Zoe drops out
  // of teilnehmer.
  rig.server.add_recording({{"extra_metadata", {{"mandant", " Ärger "}, {"attendees", "Zoe"}}}});
  rig.server.add_recording({{"extra_metadata", {{"mandant", "  "}}}});
  rig.server.add_recording({{"extra_metadata", {{"mandant", 3}}}});
  rig.server.add_recording({{"extra_metadata", {"a", "list"}}});
  rig.server.add_recording({{"extra_metadata", {{"mandant", "Zoe"}, {"attendees", nlohmann::json::array({"Ärger"})}}}});
  // Byte order puts uppercase before lowercase before UTF-8 umlauts: Jonas Keller, Zoe, anna,
  // Ärger.
  EXPECT_EQ(rig.call_text("recordings_suggestions"),
            R"({"ok":{"mandanten":["Zoe","Ärger"],"teilnehmer":["Jonas Keller","Zoe","anna","Ärger"]}})");
  // The recordings are fetched with the highest limit of 100.
  EXPECT_EQ(rig.server.requests()[0].target, "/v1/recordings?limit=100");

  // Profiles failing: the recordings' names alone. The list failing: nothing, no profile request.
  rig.server.script("GET /v1/speaker-profiles", Scripted{.status = 500});
  EXPECT_EQ(rig.call_text("recordings_suggestions"),
            R"({"ok":{"mandanten":["Zoe","Ärger"],"teilnehmer":["Jonas Keller","anna","Ärger"]}})");
  rig.server.clear_requests();
  rig.server.script("GET /v1/recordings", Scripted{.status = 200, .body = R"({"items":[{"id":1}]})"});
  // This recordings list fails to decode, so both lists come back empty and no profile request
  // follows.
  EXPECT_EQ(rig.call_text("recordings_suggestions"), R"({"ok":{"mandanten":[],"teilnehmer":[]}})");
  EXPECT_EQ(rig.server.count("GET /v1/speaker-profiles"), 0u);
  // None of these failed fetches emits auth:expired.
  EXPECT_EQ(rig.event_count("auth:expired"), 0u);
}

// The summary commands map the server's snake_case summary to camelCase, and every decode or HTTP
// failure becomes an ApiError.
TEST(LibrarySummary, ReadEditAndFailures) {
  LibRig rig;
  rig.sign_in();
  const std::string id = rig.server.add_recording({{"id", "rec/1"}});
  EXPECT_EQ(rig.call_text("recording_summary", R"({"remoteId":"rec/1"})"),
            R"({"ok":{"contentMarkdown":"# Zusammenfassung","contentStructured":{"topics":[]},"isEdited":false}})");
  // The remote id is percent-encoded as one path segment: rec/1 becomes rec%2F1.
  EXPECT_EQ(rig.server.requests().back().target, "/v1/recordings/rec%2F1/summary");
  // An empty markdown is a valid edit; the answer marks it edited and drops the structured
  // content.
  EXPECT_EQ(rig.call_text("recording_update_summary", R"({"remoteId":"rec/1","contentMarkdown":""})"),
            R"({"ok":{"contentMarkdown":"","contentStructured":null,"isEdited":true}})");
  EXPECT_EQ(rig.server.requests().back().body, R"({"content_markdown":""})");
  EXPECT_EQ(rig.call("recording_summary", R"({"remoteId":"rec/1"})")["ok"]["isEdited"], true);

  // Each of the first three bodies fails to decode: fields left out, an is_edited of null, or a
  // body cut off mid-key; a 404 reports status, code and message.
  const std::pair<Scripted, const char*> answers[] = {
      {{.status = 200, .body = R"({"summary":{"content_markdown":"x","content_structured":1,"prompt_version":"v"}})"},
       R"({"code":"ApiError","message":"decode: error decoding response body"})"},
      {{.status = 200,
        .body = R"({"summary":{"content_markdown":"x","content_structured":1,"model_used":"m",)"
                R"("prompt_version":"v","is_edited":null}})"},
       R"({"code":"ApiError","message":"decode: error decoding response body"})"},
      {{.status = 200, .body = R"({"summary":{"content_markdown":"x","content_structured)"},
       R"({"code":"ApiError","message":"decode: error decoding response body"})"},
      {{.status = 404, .body = R"({"error":{"code":"NOT_FOUND","message":"keine Zusammenfassung"}})"},
       R"({"code":"ApiError","message":"HTTP 404 Not Found: NOT_FOUND: keine Zusammenfassung"})"},
  };
  for (const auto& [s, expected] : answers) {
    // The scripted route takes the {id} template, so any remote id, here "x", gets the scripted
    // answer.
    rig.server.script("GET /v1/recordings/{id}/summary", s);
    EXPECT_EQ(json::dump(rig.call("recording_summary", R"({"remoteId":"x"})")["err"]), expected);
  }
  const std::pair<const char*, const char*> bad[] = {
      {R"({})", "command recording_summary missing required key remoteId"},
      {R"({"remoteId":5})",
       "invalid args `remoteId` for command `recording_summary`: invalid type: integer `5`, expected a string"},
  };
  for (auto [args, text] : bad) EXPECT_EQ(rig.call("recording_summary", args), Json({{"err", text}}));
  EXPECT_EQ(rig.call_text("recording_update_summary", R"({"remoteId":"x"})"),
            R"({"err":"command recording_update_summary missing required key contentMarkdown"})");
  rig.server.clear_requests();
  // Empty, "." and ".." ids are refused as InvalidInput without a request being made.
  for (const char* id : {"", ".", ".."})
    EXPECT_EQ(rig.call_text("recording_summary", json::dump(Json{{"remoteId", id}})),
              R"({"err":{"code":"InvalidInput","message":"Ungültige Aufnahme-ID."}})");
  EXPECT_EQ(rig.server.requests().size(), 0u);
  rig.state->access_token.set(std::nullopt);
  rig.state->refresh_token.set(std::nullopt);
  EXPECT_EQ(rig.call_text("recording_summary", R"({"remoteId":"rec/1"})"), R"({"err":{"code":"NotAuthenticated"}})");
}

// recording_ask sends the question with its history, asks once more after a refresh when the token
// is refused, and decodes citations strictly.
TEST(LibraryAsk, HistoryCitationsAndBadAnswers) {
  LibRig rig;
  rig.sign_in();
  Json r = rig.call("recording_ask",
                    R"({"remoteId":"s1","question":"","history":[{"question":"Wer?","answer":"Anna","extra":1},)"
                    R"({"question":"Wann?","answer":"Montag"}]})");
  EXPECT_EQ(json::dump(r), R"({"ok":{"answer":"Antwort: ","citations":[{"recordingId":"s1","recordingTitle":)"
                           R"("Besprechung","mandant":null,"speaker":"Sprecher 1","start":12.0,"end":15.5,)"
                           R"("quote":"Ein Zitat."}],"retrieved":1}})");
  // History entries keep only question and answer, dropping the extra key; an empty question is
  // sent as it is.
  EXPECT_EQ(
      rig.server.requests().back().body,
      R"({"history":[{"answer":"Anna","question":"Wer?"},{"answer":"Montag","question":"Wann?"}],"question":""})");

  // Refused once: refreshed, and the same question and history sent again.
  rig.server.expire_all_access();
  rig.server.clear_requests();
  EXPECT_EQ(
      rig.call("recording_ask",
               R"({"remoteId":"s1","question":"Und?","history":[{"question":"a","answer":"b"}]})")["ok"]["answer"],
      "Antwort: Und?");
  // requests_to filters by the route template, so both asks are counted.
  auto asks = rig.server.requests_to("POST /v1/recordings/{id}/ask");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].body, asks[1].body);
  // The repeat carries the refreshed token, so its Authorization header differs.
  EXPECT_NE(asks[0].header("Authorization"), asks[1].header("Authorization"));
  EXPECT_EQ(rig.server.count("POST /v1/auth/refresh"), 1u);

  const std::string decode = R"({"code":"ApiError","message":"decode: )";
  // retrieved must be an integer, negatives allowed; 2.5, 1e2, a string start or a cut-off body
  // are decode errors, and only the prefix of the message is compared.
  const std::pair<Scripted, std::string> answers[] = {
      {{.body = R"({"answer":"a","citations":[],"retrieved":-3})"}, R"({"answer":"a","citations":[],"retrieved":-3})"},
      {{.body = R"({"answer":"a","citations":[],"retrieved":2.5})"}, decode},
      {{.body = R"({"answer":"a","citations":[],"retrieved":1e2})"}, decode},
      {{.body = R"({"answer":"a","citations":[{"recording_id":"r","recording_title":"t","quote":"q","start":"1",)"
                R"("end":2}],"retrieved":1})"},
       decode},
      {{.body = R"({"answer":"a","citations":[],"retrieved":1})", .drop_mid_body = true}, decode},
      {{.status = 413, .body = "too large"},
       R"({"code":"ApiError","message":"HTTP 413 Payload Too Large: too large"})"},
  };
  for (const auto& [s, expected] : answers) {
    rig.server.script("POST /v1/recordings/{id}/ask", s);
    // The same long question is used for every scripted answer; the 413 case shows a refusal
    // reported with the server's body.
    Json a = rig.call(
        "recording_ask",
        json::dump(Json{{"remoteId", "s1"}, {"question", std::string(100'000, 'q')}, {"history", Json::array()}}));
    EXPECT_EQ(json::dump(a.contains("ok") ? a["ok"] : a["err"]).rfind(expected, 0), 0u) << json::dump(a);
  }

  rig.server.clear_requests();
  const std::string pre = "invalid args `history` for command `recording_ask`: ";
  // Each refusal comes from the argument checks before any request: history must be a list of
  // objects with string question and answer, no key may repeat, and a wrong remoteId is reported
  // ahead of a duplicate question.
  const std::pair<const char*, std::string> bad[] = {
      {R"({"remoteId":"s1","question":"q"})", "command recording_ask missing required key history"},
      {R"({"remoteId":"s1","question":"q","history":{}})", pre + "invalid type: object, expected a sequence"},
      {R"({"remoteId":"s1","question":"q","history":[{"question":"a"}]})", pre + "missing field `answer`"},
      {R"({"remoteId":"s1","question":"q","history":[{"question":"a","answer":2}]})",
       pre + "invalid type: an integer, expected a string for `answer`"},
      {R"({"remoteId":"s1","question":"q","history":["a"]})", pre + "invalid type: a string, expected an object"},
      {R"({"remoteId":"s1","question":"q","history":[{"question":"a","answer":"b","answer":"c"}]})",
       pre + "duplicate field `answer`"},
      {R"({"remoteId":"s1","question":"q","question":"r","history":[]})",
       "invalid args `question` for command `recording_ask`: duplicate field `question`"},
      {R"({"remoteId":5,"question":"q","question":"r","history":[]})",
       "invalid args `remoteId` for command `recording_ask`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [args, text] : bad) EXPECT_EQ(rig.call("recording_ask", args), Json({{"err", text}})) << args;
  EXPECT_EQ(rig.server.requests().size(), 0u);
}

// recording_open_in_dashboard opens the page of one recording, through a handover request when
// signed in and directly from the stored base URL when not.
TEST(LibraryDashboard, PathTimeAndFallback) {
  LibRig rig;
  settings::SettingsUpdate u;
  u.dashboard_base_url = "https://dash.example.test///";
  ASSERT_TRUE(rig.state->settings->update(u));
  rig.sign_in();
  // t is optional: null leaves the query out, while 0 up to 4294967295 adds t and tab=audio; a
  // space in the id becomes %20.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"remoteId":"s 1"})", "/app/aufnahmen/s%201"},
      {R"({"remoteId":"s1","t":null})", "/app/aufnahmen/s1"},
      {R"({"remoteId":"s1","t":0})", "/app/aufnahmen/s1?t=0&tab=audio"},
      {R"({"remoteId":"s1","t":4294967295})", "/app/aufnahmen/s1?t=4294967295&tab=audio"},
  };
  for (auto [args, path] : cases) {
    EXPECT_EQ(rig.call_text("recording_open_in_dashboard", args), R"({"ok":null})");
    // Signed in, the path goes to the server as redirect_to, and the URL the server hands back is
    // the one opened.
    EXPECT_EQ(rig.server.requests().back().json(), nlohmann::json({{"redirect_to", path}})) << args;
  }
  EXPECT_EQ(
      rig.shell->opened_urls().back().get<std::string>().rfind("https://dashboard.quorvel.test/handover?code=", 0), 0u);

  rig.state->access_token.set(std::nullopt);
  rig.state->refresh_token.set(std::nullopt);
  EXPECT_EQ(rig.call_text("recording_open_in_dashboard", R"({"remoteId":"s1","t":7})"), R"({"ok":null})");
  // Signed out, the stored base URL is used with its trailing slashes collapsed, followed by the
  // same path and query.
  EXPECT_EQ(rig.shell->opened_urls().back(), "https://dash.example.test/app/aufnahmen/s1?t=7&tab=audio");

  const size_t opened = rig.shell->opened_urls().size();
  for (const char* t : {"-1", "1.5", "1e3", "4294967296", "\"3\""})
    EXPECT_EQ(rig.call("recording_open_in_dashboard", std::string(R"({"remoteId":"s1","t":)") + t + "}")["err"]
                  .get<std::string>()
                  .rfind("invalid args `t` for command `recording_open_in_dashboard`: invalid type: ", 0),
              0u)
        << t;
  EXPECT_EQ(rig.call_text("recording_open_in_dashboard", R"({"t":1})"),
            R"({"err":"command recording_open_in_dashboard missing required key remoteId"})");
  // No refused call opened a URL.
  EXPECT_EQ(rig.shell->opened_urls().size(), opened);
}

// recording_get answers every stored time as UTC with a Z, and deleting locally leaves a tombstone
// that keeps only the row's identity and remote id.
TEST(LibraryRows, GetTombstoneAndDatabaseTimes) {
  LibRig rig;
  rig.add(
      {.id = "r1", .started = "2026-07-03T09:15:00.250+00:00", .remote = "s1", .metadata = R"({"a":1})", .title = "T"});
  // Worked: ended 11:15:00.000001+02:00 becomes 09:15:00.000001Z, and the space-separated
  // '2026-07-03 09:15:00' becomes 2026-07-03T09:15:00Z.
  ASSERT_TRUE(
      rig.state->db->execute("UPDATE recordings SET created_at = '2026-07-03 09:15:00', updated_at = "
                             "'2026-07-03 09:16:00', ended_at = '2026-07-03T11:15:00.000001+02:00', "
                             "duration_seconds = 60, audio_size_bytes = 1920000 WHERE id = 'r1'"));
  EXPECT_EQ(rig.call_text("recording_get", R"({"id":"r1"})"),
            R"({"ok":{"id":"r1","remoteId":"s1","title":"T","startedAt":"2026-07-03T09:15:00.250Z",)"
            R"("endedAt":"2026-07-03T09:15:00.000001Z","durationSeconds":60,"localPath":")" +
                rig.wav("r1").string() +
                R"(","state":"completed","errorMessage":null,"uploadProgressPercent":0,)"
                R"("audioSizeBytes":1920000,"metadataJson":"{\"a\":1}","createdAt":"2026-07-03T09:15:00Z",)"
                R"("updatedAt":"2026-07-03T09:16:00Z"}})");
  ASSERT_EQ(rig.call_text("recording_delete_local", R"({"id":"r1"})"), R"({"ok":null})");
  // The tombstone clears path, title, metadata and error but keeps remoteId.
  Json t = rig.call("recording_get", R"({"id":"r1"})")["ok"];
  EXPECT_EQ(t["state"], "deleted");
  EXPECT_EQ(t["localPath"], "");
  EXPECT_TRUE(t["title"].is_null() && t["metadataJson"].is_null() && t["errorMessage"].is_null());
  EXPECT_EQ(t["remoteId"], "s1");
  // All three row commands answer an unknown id as Internal and a null id as a missing key.
  for (const char* cmd : {"recording_get", "recording_delete_local", "recording_retry_upload"}) {
    EXPECT_EQ(rig.call_text(cmd, R"({"id":"nope"})"),
              R"({"err":{"code":"Internal","message":"recording not found: nope"}})");
    EXPECT_EQ(rig.call_text(cmd, R"({"id":null})"),
              std::string(R"({"err":"command )") + cmd + R"( missing required key id"})");
  }
}

// recording_delete removes at the server first and locally only after that succeeds; an id given
// alone limits it to that side.
TEST(LibraryRows, DeleteOnServerAndLocally) {
  LibRig rig;
  rig.sign_in();
  rig.server.add_recording({{"id", "s1"}});
  rig.add({.id = "l1", .remote = "s1"}, true);
  // Counts how many of the row's two audio files are still present, 0 to 2.
  auto files_left = [&](const std::string& id) {
    return fs::exists(rig.wav(id)) + fs::exists(rig.dir / "recordings" / (id + ".ogg"));
  };

  // A refusal leaves everything local in place, also when its text mentions 404.
  for (auto s : {Scripted{.status = 500, .body = R"({"error":{"code":"E","message":"upstream 404"}})"},
                 Scripted{.status = 409, .body = "HTTP 404"}}) {
    rig.server.script("DELETE /v1/recordings/{id}", s);
    Json r = rig.call("recording_delete", R"({"localId":"l1","remoteId":"s1"})");
    EXPECT_EQ(r["err"]["code"], "ApiError");
    EXPECT_EQ(files_left("l1"), 2);
    EXPECT_EQ(rig.state_of("l1"), "completed");
  }
  // An empty remoteId is refused as InvalidInput.
  EXPECT_EQ(json::dump(rig.call("recording_delete", R"({"localId":"l1","remoteId":""})")["err"]),
            R"({"code":"InvalidInput","message":"Ungültige Aufnahme-ID."})");

  // Deleted at the server, then locally.
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"l1","remoteId":"s1"})"), R"({"ok":null})");
  EXPECT_FALSE(rig.server.recording("s1"));
  EXPECT_EQ(files_left("l1"), 0);
  EXPECT_EQ(rig.state_of("l1"), "deleted");

  // Already gone at the server: the local side still runs.
  rig.add({.id = "l2", .remote = "s2"}, true);
  // s2 was never added at the server, yet the local files and row are still removed.
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"l2","remoteId":"s2"})"), R"({"ok":null})");
  EXPECT_EQ(files_left("l2"), 0);
  EXPECT_EQ(rig.state_of("l2"), "deleted");

  // Only the remote id: no local change; only the local id: no request; neither: nothing.
  rig.add({.id = "l3", .remote = "s3"}, true);
  rig.server.add_recording({{"id", "s3"}});
  rig.server.clear_requests();
  EXPECT_EQ(rig.call_text("recording_delete", R"({"remoteId":"s3"})"), R"({"ok":null})");
  EXPECT_EQ(rig.server.requests().at(0).target, "/v1/recordings/s3");
  EXPECT_EQ(files_left("l3"), 2);
  EXPECT_EQ(rig.state_of("l3"), "completed");
  rig.server.clear_requests();
  // A local-only delete makes no request; an unknown or null localId is accepted and does nothing.
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"l3"})"), R"({"ok":null})");
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"none"})"), R"({"ok":null})");
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":null})"), R"({"ok":null})");
  EXPECT_EQ(rig.server.requests().size(), 0u);
  EXPECT_EQ(rig.state_of("l3"), "deleted");
  EXPECT_EQ(
      rig.call_text("recording_delete", R"({"localId":1})"),
      R"({"err":"invalid args `localId` for command `recording_delete`: invalid type: integer `1`, expected a string"})");

  // A row left in "recording" by a program that ended while it recorded is in progress no more
  // (the refusal for a running recording: LibraryHarness).
  rig.add({.id = "l5", .state = "recording", .remote = "s5"}, true);
  rig.server.add_recording({{"id", "s5"}});
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"l5","remoteId":"s5"})"), R"({"ok":null})");
  EXPECT_FALSE(rig.server.recording("s5"));
  EXPECT_EQ(files_left("l5"), 0);
  EXPECT_EQ(rig.state_of("l5"), "deleted");
  // recording_delete_local treats such a row the same way.
  rig.add({.id = "l6", .state = "recording"}, true);
  EXPECT_EQ(rig.call_text("recording_delete_local", R"({"id":"l6"})"), R"({"ok":null})");
  EXPECT_EQ(files_left("l6"), 0);
  EXPECT_EQ(rig.state_of("l6"), "deleted");

  // Signed out: refused before anything local happens.
  rig.add({.id = "l4", .remote = "s4"}, true);
  // Signed out, recording_delete refuses even though the local side needs no token; both files
  // stay.
  rig.state->access_token.set(std::nullopt);
  rig.state->refresh_token.set(std::nullopt);
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"l4","remoteId":"s4"})"),
            R"({"err":{"code":"NotAuthenticated"}})");
  EXPECT_EQ(files_left("l4"), 2);
}

// A trigger aborts every UPDATE on recordings, so each mutating command fails as DatabaseError
// with the trigger's text and leaves the row, files and queue as they were.
TEST(LibraryRows, ADatabaseFailureChangesNothing) {
  LibRig rig;
  rig.sign_in();
  rig.add({.id = "r", .state = "failed", .metadata = R"({"consent":{"status":"confirmed"}})"}, true);
  ASSERT_TRUE(rig.state->db->execute(
      "CREATE TRIGGER frozen BEFORE UPDATE ON recordings BEGIN SELECT RAISE(ABORT, 'frozen'); END"));
  const std::string frozen = R"({"err":{"code":"DatabaseError","message":"frozen"}})";
  EXPECT_EQ(rig.call_text("recording_retry_upload", R"({"id":"r"})"), frozen);
  // The failed update stops the retry before it queues the id.
  EXPECT_TRUE(rig.queued().empty());
  EXPECT_EQ(rig.call_text("recording_delete_local", R"({"id":"r"})"), frozen);
  EXPECT_EQ(rig.call_text("recording_delete", R"({"localId":"r"})"), frozen);
  EXPECT_TRUE(fs::exists(rig.wav("r")) && fs::exists(rig.dir / "recordings" / "r.ogg"));
  EXPECT_EQ(rig.state_of("r"), "failed");

  // A row that cannot be read fails the list before the server is asked.
  ASSERT_TRUE(rig.state->db->execute("DROP TRIGGER frozen"));
  // 'soon' cannot be read as a start time, so reading the row fails.
  ASSERT_TRUE(rig.state->db->execute("UPDATE recordings SET started_at = 'soon' WHERE id = 'r'"));
  rig.server.clear_requests();
  EXPECT_EQ(rig.call("recordings_list")["err"]["code"], "DatabaseError");
  EXPECT_EQ(rig.call("recording_get", R"({"id":"r"})")["err"]["code"], "DatabaseError");
  // The list failed before asking the server.
  EXPECT_EQ(rig.server.requests().size(), 0u);
}

// recording_retry_upload by state and consent: a completed row stays as it is, a confirmed consent
// requeues the row as recorded, any other consent parks it as awaiting_consent, and the error text
// is kept in every case.
TEST(LibraryRows, RetryByState) {
  const std::string confirmed = R"({"consent":{"status":"confirmed"}})";
  struct Case {
    std::string state;
    std::optional<std::string> metadata;
    std::string answer, after;
    bool queued;
  };
  // Worked: metadata "{not json" counts as no consent, so a failed row becomes awaiting_consent
  // and nothing is queued.
  const std::vector<Case> cases = {
      {"completed", confirmed, R"({"ok":null})", "completed", false},
      {"failed", confirmed, R"({"ok":null})", "recorded", true},
      {"awaiting_consent", confirmed, R"({"ok":null})", "recorded", true},
      {"processing", confirmed, R"({"ok":null})", "recorded", true},
      {"failed", std::nullopt, R"({"ok":null})", "awaiting_consent", false},
      {"failed", "{not json", R"({"ok":null})", "awaiting_consent", false},
      {"failed", R"({"consent":{"status":"refused"}})", R"({"ok":null})", "awaiting_consent", false},
      {"deleted", confirmed, R"({"err":{"code":"Internal","message":"recording not found: r"}})", "deleted", false},
  };
  for (const auto& c : cases) {
    LibRig rig;
    // Each row starts with an error text that the retry must leave in place.
    rig.add({.id = "r", .state = c.state, .metadata = c.metadata, .error = "upload failed"}, true);
    EXPECT_EQ(rig.call_text("recording_retry_upload", R"({"id":"r"})"), c.answer) << c.state;
    EXPECT_EQ(rig.state_of("r"), c.after) << c.state;
    EXPECT_EQ((*db::recordings::get(rig.state->db, "r"))->error_message, "upload failed");
    EXPECT_EQ(rig.queued(), c.queued ? std::vector<std::string>{"r"} : std::vector<std::string>{}) << c.state;
    // Moving a row to awaiting_consent here emits no recording:awaiting_consent event.
    EXPECT_EQ(rig.event_count("recording:awaiting_consent"), 0u);
  }
  LibRig rig;
  rig.add({.id = "r", .state = "failed", .metadata = confirmed}, true);
  // With the queue closed the send fails, but the row has already been set to recorded, as the
  // last line checks.
  rig.state->upload_queue->close();
  EXPECT_EQ(rig.call_text("recording_retry_upload", R"({"id":"r"})"),
            R"({"err":{"code":"Internal","message":"upload queue closed: channel closed"}})");
  EXPECT_EQ(rig.state_of("r"), "recorded");
}

// A row not yet on the server whose audio is gone has nothing to send: the list offers no retry, a
// retry asked anyway answers why and leaves the row failed, and it can still be deleted.
TEST(LibraryRows, ARowWithoutItsAudioOffersNoRetryButCanBeDeleted) {
  // For a local row whose audio is gone, the list shows audioMissing and a retry is refused, while
  // a row already on the server is requeued regardless.
  const std::string confirmed = R"({"consent":{"status":"confirmed"}})";
  const std::string lost = "Die Datei der Aufnahme wurde w\u00e4hrend der Aufnahme gel\u00f6scht.";
  struct Case {
    const char* name;
    std::string state;
    std::optional<std::string> metadata, remote;
    bool files;
    std::optional<std::string> refused;  // the retry's answer; none: it is queued
    std::string after, error_after;
  } cases[] = {
      {"failed, audio gone", "failed", confirmed, std::nullopt, false, upload::kAudioGoneText, "failed", lost},
      {"failed, no consent either", "failed", std::nullopt, std::nullopt, false, upload::kAudioGoneText, "failed",
       lost},
      {"stuck on the upload road", "uploading", confirmed, std::nullopt, false, upload::kAudioGoneText, "failed",
       upload::kAudioGoneText},
      {"failed, audio there", "failed", confirmed, std::nullopt, true, std::nullopt, "recorded", lost},
      {"on the server already", "failed", confirmed, "srv-1", false, std::nullopt, "recorded", lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibRig rig;
    // The row's error starts as the lost-file text.
    rig.add({.id = "r", .state = c.state, .remote = c.remote, .metadata = c.metadata, .error = lost}, c.files);
    // audioMissing is checked only for failed rows that are not on the server.
    if (c.state == "failed" && !c.remote) {
      const Json item = rig.call("recordings_list")["ok"][0];
      EXPECT_EQ(item["audioMissing"], !c.files);
    }
    const Json answer = rig.call("recording_retry_upload", R"({"id":"r"})");
    if (c.refused) EXPECT_EQ(answer, (Json{{"err", {{"code", "InvalidInput"}, {"message", *c.refused}}}}));
    else EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
    // A row stuck in uploading without audio is set to failed and its error replaced by the
    // refusal text; the failed rows keep theirs.
    EXPECT_EQ(rig.state_of("r"), c.after);
    EXPECT_EQ((*db::recordings::get(rig.state->db, "r"))->error_message, c.error_after);
    // A refused retry queues nothing; an accepted one queues the id.
    EXPECT_EQ(rig.queued(), c.refused ? std::vector<std::string>{} : std::vector<std::string>{"r"});
    EXPECT_EQ(rig.call_text("recording_delete_local", R"({"id":"r"})"), R"({"ok":null})");
    EXPECT_EQ(rig.state_of("r"), "deleted");
  }
}

// A row left in "recording" by a program that ended while it recorded, with what lies at its path.
TEST(LibraryRows, ARowLeftRecordingIsListedFailedAndItsRetryRepairsItFirst) {
  // A row still marked recording after the program ended reads as failed everywhere, and its retry
  // first looks at what lies at its path.
  const std::string confirmed = R"({"consent":{"status":"confirmed"}})";
  struct Case {
    const char* name;
    std::function<void(const fs::path& wav)> place;
    std::string answer, after;
    bool queued;
  };
  namespace tw = upload::testwav;
  // A folder at the path fails the retry with the OS text and leaves the row recording; with no
  // file at all the retry answers not found and the row becomes deleted.
  const Case cases[] = {
      {"a folder in its place", [](const fs::path& wav) { fs::create_directories(wav / "inside"); },
       R"x({"err":{"code":"IoError","message":"Is a directory (os error 21)"}})x", "recording", false},
      {"a file cut short by the end",
       [](const fs::path& wav) {
         // The header still claims the size of its last update.
         tw::write_file(wav, tw::wav_bytes({.data_size = 100}, tw::pcm16(tw::tones(16000, 16000, {440.0}))));
       },
       R"({"ok":null})", "recorded", true},
      {"no file", [](const fs::path&) {}, R"({"err":{"code":"Internal","message":"recording not found: r"}})",
       "deleted", false},
  };
  for (const Case& c : cases) {
    LibRig rig;
    rig.add({.id = "r", .state = "recording", .metadata = confirmed});
    // Puts a folder, a short-headered file or nothing at the row's WAV path.
    c.place(rig.wav("r"));
    Json item = rig.call("recordings_list")["ok"][0];
    EXPECT_EQ(item["status"], "failed") << c.name;
    EXPECT_EQ(item["rawState"], "recording") << c.name;
    // The raw state stays recording while status and canRetry treat the row as failed.
    EXPECT_EQ(item["canRetry"], true) << c.name;
    // Every reader says the same: the row's own read and the tray's recent list.
    EXPECT_EQ(rig.call("recording_get", R"({"id":"r"})")["ok"]["state"], "failed") << c.name;
    const auto recent = tray::load_recent(*rig.state);
    ASSERT_EQ(recent.size(), 1u) << c.name;
    // The untitled row carries the cross mark in the tray label.
    EXPECT_EQ(tray::recent_item_label(recent[0]), "Ohne Titel  \u2717") << c.name;
    EXPECT_EQ(rig.call_text("recording_retry_upload", R"({"id":"r"})"), c.answer) << c.name;
    EXPECT_EQ(rig.state_of("r"), c.after) << c.name;
    EXPECT_EQ(rig.queued(), c.queued ? std::vector<std::string>{"r"} : std::vector<std::string>{}) << c.name;
    if (c.after == "recorded") {
      auto reader = upload::wav::WavReader::open(rig.wav("r"));
      ASSERT_TRUE(reader) << c.name;
      // The retry rewrites the header from the data on disk: the header claimed 100 bytes, and the
      // reader now finds 16000 samples.
      EXPECT_EQ(reader->announced_samples(), 16000u) << c.name;
    }
    // A repaired or untouched row can still be deleted locally.
    if (c.after != "deleted") {
      EXPECT_EQ(rig.call_text("recording_delete_local", R"({"id":"r"})"), R"({"ok":null})") << c.name;
      EXPECT_EQ(rig.state_of("r"), "deleted") << c.name;
    }
  }
}

// Consents go to the server as given, and listing and the voice switch turn every failure into an
// empty list or false.
TEST(LibraryConsents, ListAddAndVoiceRecognition) {
  LibRig rig;
  rig.sign_in();
  // Duplicates and untrimmed names are sent and listed unchanged.
  for (const char* n : {"Müller", "Schmidt", "Müller", " Roth "})
    EXPECT_EQ(rig.call_text("consents_add", json::dump(Json{{"name", n}, {"method", "schriftlich"}})),
              R"({"ok":null})");
  EXPECT_EQ(rig.server.requests().back().body, R"({"method":"schriftlich","name":" Roth "})");
  EXPECT_EQ(rig.call_text("consents_list"), R"({"ok":["Müller","Schmidt","Müller"," Roth "]})");
  EXPECT_EQ(rig.call_text("voice_recognition_enabled"), R"({"ok":true})");

  // 204, and 201 with or without a body, count as added; a 422 becomes an ApiError with status,
  // code and message.
  const std::pair<Scripted, const char*> adds[] = {
      {{.status = 204}, R"({"ok":null})"},
      {{.status = 201, .body = ""}, R"({"ok":null})"},
      {{.status = 201, .body = "stored", .content_type = "text/plain"}, R"({"ok":null})"},
      {{.status = 422, .body = R"({"error":{"code":"VALIDATION_ERROR","message":"method unknown"}})"},
       R"({"err":{"code":"ApiError","message":"HTTP 422 Unprocessable Entity: VALIDATION_ERROR: method unknown"}})"},
  };
  for (const auto& [s, expected] : adds) {
    rig.server.script("POST /v1/consents", s);
    // An empty name and method are passed through to the server.
    EXPECT_EQ(rig.call_text("consents_add", R"({"name":"","method":""})"), expected);
  }
  EXPECT_EQ(rig.call_text("consents_add", R"({"name":"a"})"),
            R"({"err":"command consents_add missing required key method"})");
  EXPECT_EQ(
      rig.call_text("consents_add", R"({"name":"a","method":false})"),
      R"({"err":"invalid args `method` for command `consents_add`: invalid type: boolean `false`, expected a string"})");

  // Lists and the switch hide every failure.
  const std::pair<Scripted, const char*> lists[] = {
      {{.status = 200, .body = R"({"items":[{"name":"A"},{"id":"x"}]})"}, "[]"},
      {{.status = 200, .body = R"({"items":[{"name":"A"}])"}, "[]"},
      {{.status = 500}, "[]"},
      {{.status = 200, .body = R"({"items":[]})"}, "[]"},
  };
  for (const auto& [s, expected] : lists) {
    rig.server.script("GET /v1/consents", s);
    EXPECT_EQ(json::dump(rig.call("consents_list")["ok"]), expected);
  }
  // The answer follows enabled only when both fields decode: a missing available, a string enabled
  // or a 404 all give false.
  const std::pair<Scripted, bool> voices[] = {
      {{.body = R"({"enabled":true,"available":false})"}, true},
      {{.body = R"({"enabled":false,"available":true})"}, false},
      {{.body = R"({"enabled":true})"}, false},
      {{.body = R"({"enabled":"yes","available":true})"}, false},
      {{.status = 404, .body = "no"}, false},
  };
  for (const auto& [s, expected] : voices) {
    rig.server.script("GET /v1/tenants/current/voice-recognition", s);
    EXPECT_EQ(rig.call("voice_recognition_enabled")["ok"], expected);
  }
  rig.state->access_token.set(std::nullopt);
  rig.state->refresh_token.set(std::nullopt);
  EXPECT_EQ(rig.call_text("consents_list"), R"({"ok":[]})");
  EXPECT_EQ(rig.call_text("voice_recognition_enabled"), R"({"ok":false})");
  EXPECT_EQ(rig.call_text("consents_add", R"({"name":"a","method":"b"})"), R"({"err":{"code":"NotAuthenticated"}})");
  // Signed out, these commands answer without emitting auth:expired.
  EXPECT_EQ(rig.event_count("auth:expired"), 0u);
}

}  // namespace
}  // namespace quorvel

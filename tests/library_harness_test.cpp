// The library as the page uses it: the host harness against the HTTPS test server, with local
// rows and files made beforehand in the data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "db/db.h"
#include "db/pool.h"
#include "db/recordings.h"
#include "logger.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wav_bytes.h"
#include "time.h"

namespace quorvel::test {
namespace {

using quorvel::testing::FakeServer;
using quorvel::testing::Scripted;
namespace fs = std::filesystem;

// Builds an RFC 3339 timestamp m minutes before now with nanoseconds zeroed, so stored times carry
// whole seconds; a larger m is older, so the row ages 10, 30 and 40 set the list order.
std::string minutes_ago(int m) {
  auto t = timeutil::Instant::from(std::chrono::system_clock::now() - std::chrono::minutes(m));
  t.nanos = 0;
  return timeutil::rfc3339(t);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so the
// polling below simply tries again.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The day's log once it holds `needle` (the writer thread flushes on its own).
std::string log_with(const fs::path& data, const std::string& needle) {
  // The file name comes from logging::file_name_for applied to the current clock, naming the file
  // being written now.
  const auto file = data / "logs" / logging::file_name_for(std::chrono::system_clock::now());
  std::string text;
  // Re-reads the file on every poll and keeps the last read, so the returned text is the content
  // in which the needle was found.
  eventually([&] { return (text = read_file(file)).find(needle) != std::string::npos; });
  return text;
}

// Seeds three local rows and two server recordings, signs in, then checks the merged list,
// summary, ask, dashboard handover, consents, retry, deletion and an expired session against both
// the harness replies and the requests the fake server saw.
TEST(LibraryHarness, ListSummaryAskDeleteRetryConsents) {
  TempDir dir;
  FakeServer server;
  const fs::path data = dir / "d";
  const fs::path recs = data / "recordings";
  {
    auto pool = *db::open(data / "quorvel.db");
    settings::SettingsUpdate u;
    // Stores the fake server as the API base so every remote call of the harness reaches it.
    u.api_base_url = server.base_url();
    ASSERT_TRUE(settings::SettingsStore(pool).update(u));
    fs::create_directories(recs);
    // Inserts a row with a title, a path under recs, an age and metadata, whose default mandant
    // has surrounding spaces that the list must trim; state and remote id follow in an UPDATE,
    // binding null when there is no remote id. Placeholder .wav and .ogg files give deletion
    // something to remove.
    auto row = [&](const std::string& id, int age, const char* state, std::optional<std::string> remote,
                   const char* metadata = R"({"mandant":" Kanzlei Roth "})") {
      ASSERT_TRUE(db::recordings::insert(pool, id, "Titel " + id, (recs / (id + ".wav")).string(), minutes_ago(age),
                                         std::string(metadata)));
      ASSERT_TRUE(pool->execute("UPDATE recordings SET state = ?1, remote_id = ?2 WHERE id = ?3",
                                {std::string(state), remote ? db::Param(*remote) : db::Param(nullptr), id}));
      for (const char* ext : {".wav", ".ogg"}) std::ofstream(recs / (id + ext)) << "audio";
    };
    row("l-failed", 10, "failed", std::nullopt);
    row("l-up", 30, "completed", "s-up");
    // This row's metadata carries a confirmed consent, which is what lets its retry upload while
    // l-failed's only waits.
    row("l-retry", 40, "failed", std::nullopt, R"({"consent":{"status":"confirmed"}})");
    namespace tw = upload::testwav;
    // Replaces the placeholder text with a generated PCM16 WAV, since this is the file the upload
    // worker really sends.
    tw::write_file(recs / "l-retry.wav", tw::wav_bytes({}, tw::pcm16(tw::tones(16000, 16000, {440.0}))));
  }
  server.add_recording({{"id", "s-up"}, {"created_at", minutes_ago(29)}});
  // This created_at has no zone offset, so it is not RFC 3339; the list puts it first and logs it
  // as unparseable.
  server.add_recording({{"id", "s-odd"}, {"created_at", "2026-07-03T10:00:00"}, {"source_type", "web"}});

  // The test CA lets the harness trust the fake HTTPS server, and NO_PROXY keeps loopback requests
  // away from any proxy in the environment.
  HarnessProcess h({.data_dir = data,
                    .ca_file = quorvel::testing::test_pki().ca_pem.string(),
                    .env = {{"NO_PROXY", "127.0.0.1,localhost"}}});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // Sign-in requests a link, then verifies with the token the fake server issued for the same
  // address.
  ASSERT_TRUE(h.call("auth_request_magic_link", {{"email", "anna@example.test"}}).contains("ok"));
  ASSERT_TRUE(
      h.call("auth_verify_magic_link", {{"token", *server.magic_token_for("anna@example.test")}}).contains("ok"));

  // Merged: the odd server time first, then newest first; the uploaded row as the server's item.
  Json list = h.call("recordings_list", {{"limit", 10}})["ok"];
  // Four items, not five: local l-up and server s-up merge into one item keyed by the server id,
  // with localId pointing back; then by age l-failed (10), s-up (29), l-retry (40).
  ASSERT_EQ(list.size(), 4u) << json::dump(list);
  EXPECT_EQ(list[0]["key"], "s-odd");
  EXPECT_EQ(list[0]["source"], "web");
  EXPECT_EQ(list[1]["key"], "l-failed");
  EXPECT_EQ(list[1]["canRetry"], true);
  EXPECT_EQ(list[1]["mandant"], "Kanzlei Roth");
  EXPECT_EQ(list[2]["key"], "s-up");
  EXPECT_EQ(list[2]["localId"], "l-up");
  EXPECT_EQ(list[3]["key"], "l-retry");
  // The limit given to recordings_list reaches the server as a query parameter.
  EXPECT_EQ(server.requests_to("GET /v1/recordings").back().target, "/v1/recordings?limit=10");
  const std::string log = log_with(data, "recordings.sort: unparseable timestamp");
  // The trailing quote checks that the raw timestamp is logged whole and quoted.
  EXPECT_NE(log.find("2026-07-03T10:00:00\""), std::string::npos) << log;

  // Summary read and edit, a question with history.
  EXPECT_EQ(h.call("recording_summary", {{"remoteId", "s-up"}})["ok"]["contentMarkdown"], "# Zusammenfassung");
  Json edited = h.call("recording_update_summary", {{"remoteId", "s-up"}, {"contentMarkdown", "## Neu"}});
  EXPECT_EQ(json::dump(edited["ok"]), R"({"contentMarkdown":"## Neu","contentStructured":null,"isEdited":true})");
  Json asked = h.call("recording_ask", Json::parse(R"({"remoteId":"s-up","question":"Was noch?",)"
                                                   R"("history":[{"question":"Wer?","answer":"Anna"}]})"));
  EXPECT_EQ(asked["ok"]["answer"], "Antwort: Was noch?");
  EXPECT_EQ(asked["ok"]["citations"][0]["recordingId"], "s-up");
  // The history passed to recording_ask is forwarded unchanged in the request body.
  EXPECT_EQ(server.requests_to("POST /v1/recordings/{id}/ask").back().json()["history"][0]["answer"], "Anna");

  // Dashboard with a time; consents; voice recognition.
  EXPECT_TRUE(h.call("recording_open_in_dashboard", {{"remoteId", "s-up"}, {"t", 12}})["ok"].is_null());
  // The handover redirect carries the recording id, the time offset in seconds and the audio tab.
  EXPECT_EQ(server.requests_to("POST /v1/auth/handover/issue").back().json()["redirect_to"],
            "/app/aufnahmen/s-up?t=12&tab=audio");
  EXPECT_TRUE(h.call("consents_add", {{"name", "Müller"}, {"method", "mündlich"}})["ok"].is_null());
  EXPECT_EQ(json::dump(h.call("consents_list")["ok"]), R"(["Müller"])");
  EXPECT_EQ(h.call("voice_recognition_enabled")["ok"], true);

  // Retry without consent waits for it; with consent the upload worker sends the file.
  EXPECT_TRUE(h.call("recording_retry_upload", {{"id", "l-failed"}})["ok"].is_null());
  // l-failed has no consent in its metadata, so the retry parks it in awaiting_consent instead of
  // uploading.
  EXPECT_EQ(h.call("recording_get", {{"id", "l-failed"}})["ok"]["state"], "awaiting_consent");
  EXPECT_TRUE(h.call("recording_retry_upload", {{"id", "l-retry"}})["ok"].is_null());
  // The upload runs on the background worker; its event payload is the local id.
  auto uploaded = h.wait_event("recording:uploaded", std::chrono::seconds(60));
  ASSERT_TRUE(uploaded) << h.stderr_text();
  EXPECT_EQ((*uploaded)["payload"], "l-retry");
  ASSERT_EQ(server.count("POST /v1/recordings"), 1u);
  // Exactly one upload, and its idempotency key is the local id.
  EXPECT_EQ(server.requests_to("POST /v1/recordings")[0].header("X-Idempotency-Key"), "l-retry");

  // Deletion on the server and locally.
  EXPECT_TRUE(h.call("recording_delete", {{"localId", "l-up"}, {"remoteId", "s-up"}})["ok"].is_null());
  // Both the server copy and both local audio files are gone, while the row stays, marked deleted.
  EXPECT_FALSE(server.recording("s-up"));
  EXPECT_FALSE(fs::exists(recs / "l-up.wav") || fs::exists(recs / "l-up.ogg"));
  EXPECT_EQ(h.call("recording_get", {{"id", "l-up"}})["ok"]["state"], "deleted");
  EXPECT_TRUE(h.call("recording_delete_local", {{"id", "l-failed"}})["ok"].is_null());
  EXPECT_FALSE(fs::exists(recs / "l-failed.wav"));

  // The session refused at the server: the local rows alone, and "auth:expired".
  server.expire_all_access();
  // Every access token is expired and refresh answers 401 on every try (times -1), so the session
  // cannot be renewed.
  server.script("POST /v1/auth/refresh", Scripted{.status = 401, .times = -1});
  {
    auto pool = *db::open(data / "quorvel.db");
    // Written through a second pool while the harness runs; the next list must show it.
    ASSERT_TRUE(db::recordings::insert(pool, "l-new", std::nullopt, (recs / "l-new.wav").string(), minutes_ago(1),
                                       std::nullopt));
    ASSERT_TRUE(pool->execute("UPDATE recordings SET state = 'failed' WHERE id = 'l-new'"));
  }
  // With the server refusing, only local rows are listed: l-new (1 minute) before l-retry, with
  // the deleted rows left out.
  Json local = h.call("recordings_list")["ok"];
  ASSERT_EQ(local.size(), 2u) << json::dump(local);
  EXPECT_EQ(local[0]["key"], "l-new");
  EXPECT_EQ(local[1]["key"], "l-retry");
  // The failed refresh reaches the page as an auth:expired event.
  EXPECT_TRUE(h.wait_event("auth:expired"));
}

TEST(LibraryHarness, ARecordingLeftByAKilledProgramIsNoLongerInProgressWhileARunningOneIs) {
  TempDir dir;
  const fs::path data = dir / "d";
  // Starts a recording without system audio and waits until the current recording reports at least
  // one elapsed second, returning its local id.
  auto started = [](HarnessProcess& h) {
    Json r = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"));
    EXPECT_TRUE(r.contains("ok")) << r.dump() << h.stderr_text();
    EXPECT_TRUE(h.call_until("recording_current", [](const Json& c) {
      return c.contains("ok") && c["ok"].is_object() && c["ok"]["elapsedSeconds"] >= 1;
    }));
    return r["ok"].value("recordingId", std::string());
  };
  // Returns the status of the list item whose localId matches, or a marker when no item does.
  auto status_of = [](HarnessProcess& h, const std::string& id) {
    const Json list = h.call("recordings_list");
    EXPECT_TRUE(list.contains("ok")) << list.dump();
    for (const auto& i : list["ok"])
      if (i["localId"] == id) return i["status"].get<std::string>();
    return std::string("<not listed>");
  };
  std::string left;
  {
    HarnessProcess h({.data_dir = data});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    left = started(h);
    // SIGKILL gives the program no chance to finish the row, which stays in the recording state.
    h.kill9();
  }
  // A file that cannot be examined: the start leaves the row as it is.
  const fs::path wav = data / "recordings" / (left + ".wav");
  // Puts a non-empty directory where the WAV was, so the path exists but holds no audio file.
  fs::remove(wav);
  fs::create_directories(wav / "inside");

  HarnessProcess h({.data_dir = data});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // Its own read says what the list says.
  EXPECT_EQ(h.call("recording_get", {{"id", left}})["ok"]["state"], "failed");
  EXPECT_EQ(status_of(h, left), "failed");
  const std::string running = started(h);
  EXPECT_EQ(status_of(h, running), "recording");
  EXPECT_EQ(h.call("recording_get", {{"id", running}})["ok"]["state"], "recording");
  // Both deletes and the retry refuse the running recording with the same InvalidInput error
  // naming its id.
  const Json in_progress = {{"code", "InvalidInput"}, {"message", "recording still in progress: " + running}};
  EXPECT_EQ(h.call("recording_delete_local", {{"id", running}})["err"], in_progress);
  EXPECT_EQ(h.call("recording_delete", {{"localId", running}})["err"], in_progress);
  EXPECT_EQ(h.call("recording_retry_upload", {{"id", running}})["err"], in_progress);
  // Retrying the leftover fails with IoError because its audio path is a directory.
  EXPECT_EQ(h.call("recording_retry_upload", {{"id", left}})["err"]["code"], "IoError");
  EXPECT_TRUE(h.call("recording_delete_local", {{"id", left}})["ok"].is_null());
  EXPECT_EQ(h.call("recording_get", {{"id", left}})["ok"]["state"], "deleted");
  // A row marked deleted drops out of the list entirely.
  EXPECT_EQ(status_of(h, left), "<not listed>");
  EXPECT_EQ(h.call("recording_stop")["ok"]["recordingId"], running);
  // Once stopped, the recording awaits consent because none was given.
  EXPECT_EQ(status_of(h, running), "awaiting_consent");
}

}  // namespace
}  // namespace quorvel::test

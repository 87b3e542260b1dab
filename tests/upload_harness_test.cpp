// A recording's road from stop to "completed" through the host harness and the HTTPS test server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "db/db.h"
#include "db/recordings.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/harness_process.h"
#include "support/ogg_parse.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorvel::test {
namespace {

using quorvel::testing::FakeServer;

// Fixture that owns a temp folder, the fake HTTPS server, a database pool and the harness child
// process. Members are destroyed in reverse order, so h goes first, then pool, then server, and
// dir last.
struct UploadHarness {
  TempDir dir;
  FakeServer server;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<HarnessProcess> h;

  // The server address must be stored before the start: the worker keeps the address of its start.
  UploadHarness() {
    // The database sits under dir/d, the same folder later passed as data_dir, so the test and the
    // child process read and write one file.
    pool = *db::open(dir / "d" / "quorvel.db");
    settings::SettingsUpdate u;
    u.api_base_url = server.base_url();
    EXPECT_TRUE(settings::SettingsStore(pool).update(u));
    // state_log plus the AFTER UPDATE trigger keep one row for every write to recordings.state,
    // repeats included. This lets states() replay the whole sequence a job went through, not just
    // the final state.
    EXPECT_TRUE(pool->execute("CREATE TABLE state_log (id TEXT, state TEXT)"));
    EXPECT_TRUE(
        pool->execute("CREATE TRIGGER log_state AFTER UPDATE OF state ON recordings "
                      "BEGIN INSERT INTO state_log VALUES (NEW.id, NEW.state); END"));
    // The process has to be running before sign_in, because sign_in talks to it through h.
    start_process();
    sign_in();
  }

  void start_process() {
    // ca_file is the test PKI's CA file, which the process gets for its TLS connections to the
    // fake server.
    h = std::make_unique<HarnessProcess>(HarnessProcess::Options{
        .data_dir = dir / "d", .audio = "fake", .ca_file = quorvel::testing::test_pki().ca_pem.string()});
    EXPECT_TRUE(h->wait_ready()) << h->stderr_text();
  }
  void sign_in() {
    // Requests a magic link, then takes the token the fake server captured for that email and
    // verifies it. If no token was seen, an empty string is sent, so the verify call fails as an
    // expectation instead of the helper throwing.
    EXPECT_TRUE(h->call("auth_request_magic_link", {{"email", "anna@example.test"}}).contains("ok"));
    auto token = server.magic_token_for("anna@example.test");
    EXPECT_TRUE(token);
    Json user = h->call("auth_verify_magic_link", {{"token", token.value_or("")}});
    EXPECT_TRUE(user.contains("ok")) << user.dump();
  }

  // Starts a titled recording, optionally attaches consent, polls until at least one second has
  // elapsed, then stops it and returns its id. Passing a null consent leaves consent unset, so the
  // recording later waits for it.
  std::string record(const Json& consent) {
    Json started = h->call("recording_start", Json::parse(R"({"captureSystemAudio":false,"title":"Jour fixe"})"));
    EXPECT_TRUE(started.contains("ok")) << started.dump() << h->stderr_text();
    const std::string id = started["ok"]["recordingId"];
    if (!consent.is_null()) {
      EXPECT_TRUE(h->call("recording_update_metadata", {{"consent", consent}}).contains("ok"));
    }
    // Polling until elapsedSeconds >= 1 means the stop never comes before the clock has reached
    // one second.
    EXPECT_TRUE(h->call_until("recording_current", [](const Json& c) {
      return c.contains("ok") && c["ok"].is_object() && c["ok"]["elapsedSeconds"] >= 1;
    }));
    EXPECT_TRUE(h->call("recording_stop").contains("ok"));
    return id;
  }

  std::string log_text() {
    std::string out;
    // Joins every file in the logs folder for failure messages. The order of directory_iterator is
    // unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir / "d" / "logs")) out += read_file(e.path());
    return out;
  }
  std::vector<std::string> states(const std::string& id) {
    std::vector<std::string> out;
    // The trigger inserts rows in the order of the state writes, so ORDER BY rowid returns them in
    // that order.
    auto rows = pool->fetch_all("SELECT state FROM state_log WHERE id = ?1 ORDER BY rowid", {id});
    if (!rows) ADD_FAILURE() << rows.error().display();
    for (const auto& r : rows.value_or(std::vector<db::Row>{})) out.push_back(r.at(0).s);
    return out;
  }
  db::RecordingRow row(const std::string& id) {
    auto r = db::recordings::get(pool, id);
    // There are two ways to fail: a query error, or a query that succeeded but found no row. Both
    // record a failure and return a default row so the caller can continue.
    if (!r || !*r) {
      ADD_FAILURE() << (r ? "no row " + id : r.error().display());
      return {};
    }
    return **r;
  }
  std::vector<std::string> events_for(const std::string& id) {
    std::vector<std::string> out;
    // Keeps only the events whose payload equals this id, in the order the process emitted them.
    for (const auto& e : h->events())
      if (e["payload"] == id) out.push_back(e["event"]);
    return out;
  }
  std::optional<Json> wait_event_for(const std::string& name, const std::string& id) {
    // Drops events of this name that belong to other ids. Returns nullopt only when one wait
    // passes 30 seconds without such an event. Each wait gets its own 30 seconds, so the total can
    // be longer.
    for (;;) {
      auto e = h->wait_event(name, std::chrono::seconds(30));
      if (!e || (*e)["payload"] == id) return e;
    }
  }
};

TEST(UploadHarness, ConsentedRecordingReachesCompletedAndHeldOneFollowsAfterConsent) {
  UploadHarness t;
  const Json consent = Json::parse(R"({"status":"confirmed","method":"verbal"})");

  const std::string id = t.record(consent);
  ASSERT_TRUE(t.wait_event_for("recording:processed", id)) << t.h->stderr_text() << t.log_text();
  // The stop routine writes "recorded" (once or more); the job writes the rest.
  auto states = t.states(id);
  while (!states.empty() && states.front() == "recorded") states.erase(states.begin());
  EXPECT_EQ(states, (std::vector<std::string>{"encoding", "uploading", "uploaded", "processing", "completed"}));
  EXPECT_EQ(t.events_for(id), (std::vector<std::string>{"recording:started", "recording:stopped", "recording:uploaded",
                                                        "recording:processed"}));
  // Exactly one upload is expected, keyed by the local recording id.
  auto ups = t.server.requests_to("POST /v1/recordings");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].header("X-Idempotency-Key"), id);
  const quorvel::testing::SeenPart* audio = nullptr;
  for (const auto& p : ups[0].parts)
    if (p.name == "audio") audio = &p;
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->content_type, "audio/ogg");
  // The audio part must parse as Ogg, starting with the OpusHead and OpusTags header packets.
  auto ogg = testsupport::ogg::parse(std::vector<uint8_t>(audio->content.begin(), audio->content.end()));
  ASSERT_TRUE(ogg) << ogg.error();
  // Three or more packets means the two headers plus at least one audio packet.
  ASSERT_GE(ogg->packets.size(), 3u);
  EXPECT_EQ(std::string(ogg->packets[0].data.begin(), ogg->packets[0].data.begin() + 8), "OpusHead");
  EXPECT_EQ(std::string(ogg->packets[1].data.begin(), ogg->packets[1].data.begin() + 8), "OpusTags");
  // The last granule must equal 960 per audio packet. For example, 52 packets means 50 audio
  // packets, so 48000.
  EXPECT_EQ(ogg->pages.back().granule, int64_t(ogg->packets.size() - 2) * 960);
  EXPECT_TRUE(ogg->pages.back().flags & testsupport::ogg::kEndOfStream);
  auto row = t.row(id);
  // After completion, neither the file at local_path nor its .ogg sibling may remain.
  EXPECT_FALSE(std::filesystem::exists(row.local_path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(row.local_path).replace_extension("ogg")));

  // Without consent the recording waits, and goes once consent is confirmed.
  const std::string held = t.record(nullptr);
  // Without consent the job stops at awaiting_consent. The unchanged POST count of 1 shows that
  // nothing was uploaded for it.
  ASSERT_TRUE(t.wait_event_for("recording:awaiting_consent", held));
  EXPECT_EQ(t.row(held).state.text(), "awaiting_consent");
  EXPECT_EQ(t.server.count("POST /v1/recordings"), 1u);
  // A successful confirm returns ok set to null, and this lets the held recording go on to upload.
  Json ok = t.h->call("recording_confirm_consent", {{"id", held}, {"consent", consent}, {"expectedSpeakers", nullptr}});
  EXPECT_EQ(ok["ok"], Json(nullptr)) << ok.dump();
  ASSERT_TRUE(t.wait_event_for("recording:processed", held)) << t.h->stderr_text();
  // The newest upload must be keyed by the held recording's id.
  EXPECT_EQ(t.server.requests_to("POST /v1/recordings").back().header("X-Idempotency-Key"), held);

  // After the wipe the worker is gone for the rest of the process.
  Json wiped = t.h->call("auth_logout_and_wipe");
  EXPECT_TRUE(wiped.contains("ok")) << wiped.dump();
  const std::string late = t.record(nullptr);
  Json refused =
      t.h->call("recording_confirm_consent", {{"id", late}, {"consent", consent}, {"expectedSpeakers", nullptr}});
  EXPECT_EQ(refused["err"], Json::parse(R"({"code":"Internal","message":"upload queue closed: channel closed"})"));
}

TEST(UploadHarness, AProgramKilledDuringTheUploadSendsTheSameRecordingOnceMore) {
  UploadHarness t;
  // With this route held, the test can kill the process after the server has seen exactly one
  // upload request.
  t.server.hold("POST /v1/recordings", 2);
  const std::string id = t.record(Json::parse(R"({"status":"confirmed"})"));
  // Waits for the first POST, then checks that there is no second one before the kill.
  ASSERT_TRUE(eventually([&] { return t.server.count("POST /v1/recordings") > 0; }));
  ASSERT_EQ(t.server.count("POST /v1/recordings"), 1u);
  // The process is killed during the upload, so the row is left in the middle of its upload in the
  // database.
  t.h->kill9();

  // The new program resumes the row at once; without a session yet it is parked as "auth_expired",
  // and the sign-in sends it again.
  t.start_process();
  // The resumed row shows state "failed" with error_message "auth_expired" until a session exists.
  EXPECT_TRUE(eventually([&] { return t.row(id).error_message == "auth_expired"; }));
  EXPECT_EQ(t.row(id).state.text(), "failed");
  t.sign_in();
  ASSERT_TRUE(t.wait_event_for("recording:processed", id)) << t.h->stderr_text() << t.log_text();

  const auto row = t.row(id);
  EXPECT_EQ(row.state.text(), "completed");
  ASSERT_TRUE(row.remote_id);
  size_t stored = 0;
  // Probes the ids srv-1 to srv-20 and expects exactly one of them to hold a recording.
  for (int i = 1; i <= 20; ++i) stored += t.server.recording("srv-" + std::to_string(i)).has_value();
  EXPECT_EQ(stored, 1u);
  // Three POSTs in all, each carrying the same idempotency key, still leave only one stored
  // recording.
  for (const auto& r : t.server.requests_to("POST /v1/recordings")) EXPECT_EQ(r.header("X-Idempotency-Key"), id);
  EXPECT_EQ(t.server.count("POST /v1/recordings"), 3u);
}

// The program at `data`, against `server`, signed in when asked.
std::unique_ptr<HarnessProcess> program_at(const std::filesystem::path& data, FakeServer& server, bool sign_in) {
  // Same start sequence as the fixture's start_process and sign_in, for tests that build their own
  // folders.
  auto h = std::make_unique<HarnessProcess>(HarnessProcess::Options{
      .data_dir = data, .audio = "fake", .ca_file = quorvel::testing::test_pki().ca_pem.string()});
  EXPECT_TRUE(h->wait_ready()) << h->stderr_text();
  if (sign_in) {
    EXPECT_TRUE(h->call("auth_request_magic_link", {{"email", "anna@example.test"}}).contains("ok"));
    EXPECT_TRUE(h->call("auth_verify_magic_link", {{"token", server.magic_token_for("anna@example.test").value_or("")}})
                    .contains("ok"));
  }
  return h;
}

// Writes the server URL into the settings of the database at data/quorvel.db. ASSERT in a void
// function only returns early.
void store_server_address(const std::filesystem::path& data, const FakeServer& server) {
  auto pool = db::open(data / "quorvel.db");
  ASSERT_TRUE(pool);
  settings::SettingsUpdate u;
  u.api_base_url = server.base_url();
  ASSERT_TRUE(settings::SettingsStore(*pool).update(u));
}

// The local items of the list that wait for a consent, by id.
std::vector<std::string> waiting_for_consent(HarnessProcess& h) {
  std::vector<std::string> ids;
  const Json list = h.call("recordings_list");
  EXPECT_TRUE(list.contains("ok")) << list.dump();
  for (const auto& i : list["ok"])
    if (i["consentPending"] == true) ids.push_back(i["localId"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(UploadHarness, RecordingsOutliveALostDatabaseOrAMovedFolderAndUploadOnceConsented) {
  namespace fs = std::filesystem;
  // Each case damages or moves the data folder between the first run and later runs.
  struct Case {
    const char* name;
    // Changes the data folder after the recordings; returns the folder the program starts in next.
    std::function<fs::path(const fs::path& data)> change;
    // True when the database, and with it the stored server address, is gone, so an extra start
    // and a fresh store_server_address are needed.
    bool settings_lost;
  };
  auto remove_db = [](const fs::path& d) {
    // Also removes the WAL and SHM sidecar files. fs::remove returns false rather than failing
    // when a file does not exist.
    for (const char* f : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) fs::remove(d / f);
  };
  const Case cases[] = {
      {"no database",
       [&](const fs::path& d) {
         remove_db(d);
         return d;
       },
       true},
      {"an empty database file",
       [&](const fs::path& d) {
         remove_db(d);
         // Leaves a zero-byte file where the database was.
         std::ofstream(d / "quorvel.db").flush();
         return d;
       },
       true},
      {"a data folder moved elsewhere",
       [](const fs::path& d) {
         // Moves the whole folder to dir/restored/data. The database travels with it, so
         // settings_lost is false here.
         const fs::path moved = d.parent_path() / "restored" / "data";
         fs::create_directories(moved.parent_path());
         fs::rename(d, moved);
         return moved;
       },
       false},
  };
  // Each case gets its own temp folder and fake server, so request counts start at zero.
  for (const Case& c : cases) {
    TempDir dir;
    FakeServer server;
    fs::path data = dir / "data";
    store_server_address(data, server);
    std::vector<std::string> ids;
    {
      auto h = program_at(data, server, false);
      // Two recordings with no consent, made without signing in, so both only wait locally.
      for (int i = 0; i < 2; ++i) {
        Json started = h->call("recording_start", Json::parse(R"({"captureSystemAudio":false})"));
        ASSERT_TRUE(started.contains("ok")) << c.name << started.dump() << h->stderr_text();
        ids.push_back(started["ok"]["recordingId"]);
        ASSERT_TRUE(h->call_until("recording_current", [](const Json& r) {
          return r.contains("ok") && r["ok"].is_object() && r["ok"]["elapsedSeconds"] >= 1;
        }));
        ASSERT_TRUE(h->call("recording_stop").contains("ok")) << c.name;
      }
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(waiting_for_consent(*h), ids) << c.name;
      // finish returns a wait status, and an exit code of 0 means the process ended cleanly. The
      // block ends the process before its folder is changed.
      ASSERT_EQ(WEXITSTATUS(h->finish()), 0) << c.name;
    }
    // From here on, data is the folder that the change returned.
    data = c.change(data);
    if (c.settings_lost) {
      // The start without the database keeps and lists the recordings by itself; the server's
      // address, lost with it, is stored again for the next start.
      auto h = program_at(data, server, false);
      EXPECT_EQ(waiting_for_consent(*h), ids) << c.name;
      ASSERT_EQ(WEXITSTATUS(h->finish()), 0) << c.name;
      store_server_address(data, server);
    }
    auto h = program_at(data, server, true);
    EXPECT_EQ(waiting_for_consent(*h), ids) << c.name;
    // The WAV files are expected under the current folder, including after a move.
    for (const std::string& id : ids) EXPECT_TRUE(fs::exists(data / "recordings" / (id + ".wav"))) << c.name;

    // Confirms consent only for the first recording; the second must keep waiting.
    Json ok = h->call("recording_confirm_consent", {{"id", ids[0]}, {"consent", {{"status", "confirmed"}}}});
    ASSERT_EQ(ok["ok"], Json(nullptr)) << c.name << ok.dump();
    std::optional<Json> processed;
    // Skips processed events for other ids. Each wait has its own 60 seconds.
    while ((processed = h->wait_event("recording:processed", std::chrono::seconds(60))) &&
           (*processed)["payload"] != ids[0]) {
    }
    ASSERT_TRUE(processed) << c.name << h->stderr_text();
    auto ups = server.requests_to("POST /v1/recordings");
    // Because the server is fresh for each case, one request means only the consented recording
    // was sent.
    ASSERT_EQ(ups.size(), 1u) << c.name;
    EXPECT_EQ(ups[0].header("X-Idempotency-Key"), ids[0]) << c.name;
    // Deleted after the upload from where it is now; the other one waits on.
    EXPECT_TRUE(eventually([&] { return !fs::exists(data / "recordings" / (ids[0] + ".wav")); })) << c.name;
    EXPECT_TRUE(fs::exists(data / "recordings" / (ids[1] + ".wav"))) << c.name;
    EXPECT_EQ(waiting_for_consent(*h), std::vector<std::string>{ids[1]}) << c.name;
    EXPECT_EQ(WEXITSTATUS(h->finish()), 0) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::test

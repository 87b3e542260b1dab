/*
 * Tests the recordings store against a fresh database in each test. Rows go in through the store's
 * own writes or through insert_raw, which sets columns directly, and come back through get,
 * list_recent or decode_row. The cases pin down how each write treats live, deleted and absent
 * rows, and which rows the auth-stranded requeue picks and moves. They also cover how stored
 * timestamps and state texts are decoded, and show that one column of the wrong type fails the
 * whole read. ConsentConfirmed checks the metadata test on its own, with no database.
 */
#include "recordings.h"

#include <gtest/gtest.h>

#include "db.h"
#include "support/local_data.h"

namespace quorvel::db {
namespace {
using testing::insert_raw;
using testing::RawRow;
using testing::TempDir;

// Each test gets its own temporary folder with a database opened in it, so rows never carry over
// between tests; SetUp stops the test when the open fails.
class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open(dir_ / "quorvel.db");
    ASSERT_TRUE(p) << p.error().text();
    pool = *p;
  }
  // Reads a row the test expects to exist, reporting a failed read or an absent id under that id,
  // and returns the row.
  RecordingRow must_get(const std::string& id) {
    auto r = recordings::get(pool, id);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->has_value()) << id;
    return **r;
  }
  TempDir dir_;
  std::shared_ptr<Pool> pool;
};

TEST_F(RecordingsTest, InsertStopAndGetRoundTrip) {
  ASSERT_TRUE(recordings::insert(pool, "r1", std::string("Daily"), "/d/recordings/r1.wav",
                                 "2026-05-27T09:14:03.250+00:00", std::string("{\"a\":1}")));
  // The end lies 357 seconds after the start (09:20:00 minus 09:14:03, or 1779873600 minus
  // 1779873243), which matches the duration passed here.
  ASSERT_TRUE(recordings::mark_recorded(pool, "r1", "2026-05-27T09:20:00+00:00", 357, 11424044));
  RecordingRow r = must_get("r1");
  EXPECT_EQ(r.title, "Daily");
  EXPECT_EQ(r.state.text(), "recorded");
  EXPECT_EQ(r.started_at, (timeutil::Instant{1779873243, 250'000'000}));
  EXPECT_EQ(r.ended_at, (timeutil::Instant{1779873600, 0}));
  EXPECT_EQ(r.duration_seconds, 357);
  EXPECT_EQ(r.audio_size_bytes, 11424044);
  EXPECT_EQ(r.upload_progress_percent, 0);
  EXPECT_FALSE(r.remote_id);
  EXPECT_FALSE(r.error_message);

  auto missing = recordings::get(pool, "R1");  // ids compare byte for byte
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RecordingsTest, StateUpdatesAndTombstones) {
  insert_raw(*pool,
             {.id = "a", .state = "uploading", .local_path = "/x/a.wav", .remote_id = "srv-a", .error_message = "old"});
  ASSERT_TRUE(recordings::set_state(pool, "a", RecordingState::AwaitingConsent));
  EXPECT_EQ(must_get("a").state.text(), "awaiting_consent");
  EXPECT_EQ(must_get("a").error_message, "old");  // set_state leaves the message

  // Passing nullopt for both clears the title and the metadata rather than leaving them as they
  // were.
  ASSERT_TRUE(recordings::update_metadata(pool, "a", std::nullopt, std::nullopt));
  EXPECT_FALSE(must_get("a").title);
  EXPECT_FALSE(must_get("a").metadata_json);

  ASSERT_TRUE(recordings::mark_failed(pool, "a", "boom"));
  EXPECT_EQ(must_get("a").state.text(), "failed");
  EXPECT_EQ(must_get("a").error_message, "boom");

  // Deleting keeps the row as a tombstone: the local path becomes empty and the error is dropped,
  // but the remote id stays.
  ASSERT_TRUE(recordings::mark_deleted(pool, "a"));
  RecordingRow t = must_get("a");
  EXPECT_EQ(t.state.text(), "deleted");
  EXPECT_EQ(t.local_path, "");
  EXPECT_FALSE(t.error_message);
  EXPECT_EQ(t.remote_id, "srv-a");
  insert_raw(*pool, {.id = "b"});
  // The tombstone still holds srv-a, so giving the same remote id to another row fails, and the
  // failure comes back as a DatabaseError.
  auto clash = recordings::set_remote_id(pool, "b", "srv-a");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), AppError::Kind::DatabaseError);

  EXPECT_TRUE(recordings::set_state(pool, "nobody", RecordingState::Recorded));  // no row, no error
}

TEST_F(RecordingsTest, WritesLeaveTombstonesAlone) {
  insert_raw(*pool, {.id = "live", .state = "encoding"});
  insert_raw(*pool, {.id = "gone", .state = "deleted"});
  // Each write returns true when it changed the live row and false, with no error, for a deleted
  // or unknown id; comparing against a Result<bool> checks both the success and the flag.
  for (const char* id : {"live", "gone", "nobody"}) {
    const Result<bool> live = std::string(id) == "live";
    EXPECT_EQ(recordings::update_metadata(pool, id, std::string("T"), std::string("{}")), live) << id;
    EXPECT_EQ(recordings::mark_recorded(pool, id, "2026-05-27T09:20:00+00:00", 5, 160000), live) << id;
    EXPECT_EQ(recordings::set_state(pool, id, RecordingState::Uploading), live) << id;
    EXPECT_EQ(recordings::set_remote_id(pool, id, std::string("srv-") + id), live) << id;
    EXPECT_EQ(recordings::mark_failed(pool, id, "boom"), live) << id;
  }
  // The writes run in order, so the live row ends failed while the values of every earlier write
  // stay in place.
  const RecordingRow l = must_get("live");
  EXPECT_EQ(l.state.text(), "failed");
  EXPECT_EQ(l.title, "T");
  EXPECT_EQ(l.duration_seconds, 5);
  EXPECT_EQ(l.remote_id, "srv-live");
  EXPECT_EQ(l.error_message, "boom");
  const RecordingRow g = must_get("gone");
  EXPECT_EQ(g.state.text(), "deleted");
  // None of the five writes touched the tombstone: every optional column it had is still empty.
  EXPECT_FALSE(g.title || g.metadata_json || g.ended_at || g.duration_seconds || g.remote_id || g.error_message);

  // A deletion that lands between the requeue's read and its update wins.
  insert_raw(*pool, {.id = "s1", .state = "failed", .error_message = "auth_expired"});
  insert_raw(*pool, {.id = "s2", .state = "failed", .error_message = "auth_expired"});
  // The trigger fires on the first row the requeue sets to recorded and tombstones the other, so
  // the requeue's own update of that second row finds it deleted and must skip it.
  ASSERT_TRUE(
      pool->execute("CREATE TRIGGER delete_other AFTER UPDATE OF state ON recordings WHEN NEW.state = 'recorded' "
                    "BEGIN UPDATE recordings SET state = 'deleted', error_message = NULL WHERE id IN ('s1', 's2') "
                    "AND id <> NEW.id; END"));
  auto ids = recordings::requeue_auth_stranded(pool);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  // The test leaves open which row is requeued first, so it derives the other id from the one
  // returned.
  const std::string other = ids->front() == "s1" ? "s2" : "s1";
  EXPECT_EQ(must_get(ids->front()).state.text(), "recorded");
  EXPECT_EQ(must_get(other).state.text(), "deleted");
}

TEST_F(RecordingsTest, LocalPathsAndAuthStrandedRequeue) {
  insert_raw(*pool, {.id = "live", .local_path = "/r/live.wav"});
  insert_raw(*pool, {.id = "empty", .local_path = ""});
  insert_raw(*pool, {.id = "gone", .state = "deleted", .local_path = "/r/gone.wav"});
  insert_raw(*pool, {.id = "s1", .state = "failed", .local_path = "/r/s1.wav", .error_message = "auth_expired"});
  insert_raw(*pool, {.id = "s2", .state = "failed", .remote_id = "srv", .error_message = "auth_expired"});
  insert_raw(*pool, {.id = "s3", .state = "failed", .error_message = "x auth_expired"});
  insert_raw(*pool, {.id = "s4", .state = "recorded", .error_message = "auth_expired"});

  // Only live rows with a non-empty path are listed, so the empty path and the deleted row's file
  // are left out; sorting removes any dependence on order.
  auto paths = recordings::list_local_paths(pool);
  ASSERT_TRUE(paths);
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/r/live.wav", "/r/s1.wav"}));

  // Only s1 moves: s3's message is not exactly auth_expired, s4 is not failed, and s2, which
  // carries a remote id, stays failed too. The moved row loses its error message.
  auto ids = recordings::requeue_auth_stranded(pool);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(must_get("s1").state.text(), "recorded");
  EXPECT_FALSE(must_get("s1").error_message);
  EXPECT_EQ(must_get("s2").state.text(), "failed");
  EXPECT_EQ(must_get("s3").state.text(), "failed");

  // A second run finds nothing, since s1 is no longer failed.
  auto none = recordings::requeue_auth_stranded(pool);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each case writes one raw value into started_at and reads it back through get. Offsets shift the
// time to UTC: 11:14:03+02:00 is 09:14:03, and -01:30 adds 5400 seconds, giving 1779878643.
// Missing seconds read as zero (1779873240). Integers and numeric text are Unix seconds. Reals are
// Julian days: 2440588.5 is one day after the epoch (86400) and 2440587.75 a quarter day (21600).
// An impossible day, free text, an offset without a colon and a blob all fail.
TEST_F(RecordingsTest, TimestampDecodingTable) {
  struct Case {
    Param stored;
    std::optional<timeutil::Instant> want;  // nullopt: the read fails
  } cases[] = {
      {std::string("2026-05-27T09:14:03.250+00:00"), timeutil::Instant{1779873243, 250'000'000}},
      {std::string("2026-05-27T11:14:03+02:00"), timeutil::Instant{1779873243, 0}},
      {std::string("2026-05-27 09:14:03"), timeutil::Instant{1779873243, 0}},
      {std::string("2026-05-27T09:14"), timeutil::Instant{1779873240, 0}},
      {std::string("2026-05-27 09:14:03.5Z"), timeutil::Instant{1779873243, 500'000'000}},
      {std::string("2026-05-27T09:14:03.123456789-01:30"), timeutil::Instant{1779878643, 123'456'789}},
      {int64_t(1779873243), timeutil::Instant{1779873243, 0}},
      {std::string("1779873243"), timeutil::Instant{1779873243, 0}},  // numeric affinity stores an integer
      {2440588.5, timeutil::Instant{86400, 0}},
      {2440587.75, timeutil::Instant{21600, 0}},
      {std::string("2026-02-30 10:00:00"), std::nullopt},
      {std::string("yesterday"), std::nullopt},
      {std::string("2026-05-27T09:14:03+0200"), std::nullopt},
      {Blob{"\x01\x02"}, std::nullopt},
  };
  insert_raw(*pool, {.id = "t"});
  for (const Case& c : cases) {
    // The value goes in as a bound parameter, bypassing the store's writers, so each storage class
    // reaches the decoder as stored.
    ASSERT_TRUE(pool->execute("UPDATE recordings SET started_at = ?1 WHERE id = 't'", {c.stored}));
    auto r = recordings::get(pool, "t");
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->started_at, *c.want) << (*r)->started_at.secs;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppError::Kind::DatabaseError);
      EXPECT_NE(r.error().text().find("started_at"), std::string::npos) << r.error().text();
    }
  }
  // The full text is the column-decoding error for started_at followed by the timestamp error,
  // which quotes the stored value.
  ASSERT_TRUE(pool->execute("UPDATE recordings SET started_at = 'yesterday' WHERE id = 't'"));
  auto bad = recordings::get(pool, "t");
  EXPECT_EQ(bad.error().text(), "error occurred while decoding column \"started_at\": invalid timestamp: yesterday");
}

TEST_F(RecordingsTest, StrictColumnTypesFailTheWholeRead) {
  insert_raw(*pool, {.id = "ok1"});
  insert_raw(*pool, {.id = "bad"});
  // The column takes the text without complaint; the mismatch shows only when the row is decoded.
  ASSERT_TRUE(pool->execute("UPDATE recordings SET duration_seconds = 'long' WHERE id = 'bad'"));
  auto one = recordings::get(pool, "bad");
  ASSERT_FALSE(one);
  EXPECT_EQ(
      one.error().text(),
      "error occurred while decoding column \"duration_seconds\": mismatched types; expected INTEGER, found TEXT");
  // One undecodable row fails the whole list instead of being skipped, even though ok1 is fine.
  auto many = recordings::list_recent(pool, 5);
  EXPECT_FALSE(many);

  auto rows = pool->fetch_all("SELECT id, state FROM recordings");
  ASSERT_TRUE(rows);
  // decode_row looks columns up by name, so a query that selects only id and state fails, and the
  // error names remote_id.
  auto partial = decode_row(rows->front());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "no column found for name: remote_id");
}

// The stored text decides the state once, when the row is read; a text of no state is kept as it is.
TEST_F(RecordingsTest, StateDecodedFromTheStoredText) {
  using S = RecordingState;
  struct Case {
    const char* text;
    std::optional<S> known;
  } cases[] = {
      {"recording", S::Recording},   {"recorded", S::Recorded},   {"awaiting_consent", S::AwaitingConsent},
      {"encoding", S::Encoding},     {"uploading", S::Uploading}, {"uploaded", S::Uploaded},
      {"processing", S::Processing}, {"completed", S::Completed}, {"failed", S::Failed},
      {"deleted", S::Deleted},       {"Completed", std::nullopt}, {"queued", std::nullopt},
      {"failed ", std::nullopt},     {"", std::nullopt},
  };
  insert_raw(*pool, {.id = "r"});
  for (const Case& c : cases) {
    // The table's CHECK admits only the ten texts, so the others come in through the query.
    auto rows = pool->fetch_all(
        "SELECT id, remote_id, title, started_at, ended_at, duration_seconds, local_path, ?1 AS state, "
        "error_message, upload_progress_percent, audio_size_bytes, metadata_json, created_at, updated_at "
        "FROM recordings",
        {std::string(c.text)});
    // The single row inserted above gives exactly one result row, whatever text is bound as the
    // state.
    ASSERT_TRUE(rows && rows->size() == 1u);
    auto row = decode_row(rows->front());
    ASSERT_TRUE(row) << row.error().text();
    // The text comes back verbatim even when it names no state; known() matches only the exact
    // lowercase texts, so a capital letter, a trailing space or an empty text give nullopt.
    EXPECT_EQ(row->state.text(), c.text);
    EXPECT_EQ(row->state.known(), c.known) << c.text;
    if (c.known) {
      EXPECT_STREQ(state_text(*c.known), c.text);
    }
  }
}

// Consent counts as confirmed only when the whole text parses as JSON, consent is an object, and
// its status is exactly the string confirmed. Surrounding whitespace and other keys are allowed;
// trailing text, a different case, a padded status, a non-string status, and an absent or empty
// text are not.
TEST(ConsentConfirmed, Table) {
  struct Case {
    std::optional<std::string> text;
    bool want;
  } cases[] = {
      {R"({"consent":{"status":"confirmed"}})", true},
      {"  {\"x\":1,\"consent\":{\"by\":\"A\",\"status\":\"confirmed\"}}\n ", true},
      {std::nullopt, false},
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"consent":"confirmed"})", false},
      {R"({"consent":{"status":"Confirmed"}})", false},
      {R"({"consent":{"status":" confirmed"}})", false},
      {R"({"consent":{"status":true}})", false},
      {R"({"consent":{"status":"confirmed"}} x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordingRow::consent_confirmed(c.text), c.want) << c.text.value_or("<none>");
}

}  // namespace
}  // namespace quorvel::db

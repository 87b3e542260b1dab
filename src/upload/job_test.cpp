// The upload job over a real database, the real encoder and a scripted server, in virtual time.
#include "upload/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/manual_clock.h"
#include "support/upload_fakes.h"
#include "upload/encoder.h"

namespace quorvel::upload::worker {
namespace {

namespace fs = std::filesystem;
using testing::kConsent;
using testing::ScriptedApi;

// Builds one job's world per test case: a fresh database, a scripted server, an app that records
// its events and a virtual clock whose sleeps the tests read back through slept(). Nothing is
// shared between cases because each loop iteration makes its own rig.
struct JobRig {
  testing::Db db;
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  testing::RecordingApp app;
  test::ManualClock clock{true};
  UploadContext ctx;
  // Atomic because the job can run on another thread, as in the deletion test that starts it with
  // std::async.
  std::atomic<int> encodes{0};

  JobRig() {
    ctx.db = db.pool;
    ctx.api = api;
    ctx.app = &app;
    ctx.clock = &clock;
    // The hook counts each call and then runs the real encoder, so a test can tell a reused Ogg
    // copy (0 encodes) from a fresh one. It captures `this`, so the rig must stay where it was
    // built: a copied or moved rig would leave the hook counting into the old object.
    ctx.encode = [this](const fs::path& wav, std::stop_token st) {
      ++encodes;
      return encoder::encode_wav_to_ogg_opus(wav, st);
    };
  }
  void run(const std::string& id) { process_recording(ctx, id); }
  // Formats an entry of the app's log as the event name, a space and the id in quotes, e.g.
  // ev("recording:uploaded", "r") gives recording:uploaded "r".
  std::string ev(const std::string& name, const std::string& id) const { return name + " \"" + id + "\""; }
};

// The three window calls the app records, in this order, whenever the job brings the window
// forward; the tests append them after the awaiting_consent event.
const std::vector<std::string> kWindow{"window:show", "window:unminimize", "window:focus"};

TEST(UploadJob, RecordedRowTravelsToCompletedAndItsFilesGoWhenAsked) {
  // Only the two file checks at the end depend on auto_delete; every other expectation must hold
  // either way.
  for (bool auto_delete : {true, false}) {
    JobRig rig;
    rig.ctx.auto_delete_local_after_upload = auto_delete;
    const std::string id = "0190a0b0-0000-7000-8000-00000000000a";
    // The trailing 2 matches the stereo row of the metadata test, which is why the sent metadata
    // gains audio_layout.
    rig.db.add(id, "recorded", R"({"z":1,"consent":{"status":"confirmed"},"a":{"y":1,"b":2}})", 2);
    rig.run(id);

    // "recorded" is absent because the row was added in that state; the log holds only the job's
    // own transitions.
    EXPECT_EQ(rig.db.states(id),
              (std::vector<std::string>{"encoding", "uploading", "uploaded", "processing", "completed"}));
    EXPECT_EQ(rig.app.log(),
              (std::vector<std::string>{rig.ev("recording:uploaded", id), rig.ev("recording:processed", id)}));
    ASSERT_EQ(rig.api->seen_uploads.size(), 1u);
    const auto& up = rig.api->seen_uploads[0];
    EXPECT_EQ(up.file, rig.db.dir / "recordings" / (id + ".ogg"));
    EXPECT_EQ(up.file_head, "OggS");
    EXPECT_EQ(up.key, id);
    EXPECT_EQ(up.title, "Titel");
    // Keys come back sorted at every level ("a" before "audio_layout" before "consent" before "z",
    // and b before y inside "a"), so the stored JSON is re-serialized, not edited as text.
    EXPECT_EQ(up.metadata, R"({"a":{"b":2,"y":1},"audio_layout":"mic_system","consent":{"status":"confirmed"},"z":1})");
    // With no poll answers queued, the first poll already ends the processing, so exactly one poll
    // is made, under the remote id from the upload answer.
    EXPECT_EQ(rig.api->seen_polls, std::vector<std::string>{"rec-" + id});
    const auto row = rig.db.row(id);
    EXPECT_EQ(row.remote_id, "rec-" + id);
    // local_path keeps naming the WAV even when auto-delete has removed the file.
    EXPECT_EQ(row.local_path, rig.db.wav_path(id).string());
    EXPECT_EQ(fs::exists(rig.db.wav_path(id)), !auto_delete);
    EXPECT_EQ(fs::exists(up.file), !auto_delete);
  }
}

TEST(UploadJob, ResumedRowsSendTheOggCopyOrGoStraightToThePoll) {
  enum class Ogg { None, Whole, Truncated };
  struct Case {
    const char* state;
    bool remote;
    Ogg ogg;
    int encodes;
    std::vector<std::string> states;
  } cases[] = {
      {"processing", true, Ogg::None, 0, {"processing", "completed"}},
      {"uploaded", true, Ogg::None, 0, {"processing", "completed"}},
      {"uploading", false, Ogg::None, 1, {"uploading", "uploaded", "processing", "completed"}},
      {"uploading", false, Ogg::Whole, 0, {"uploading", "uploaded", "processing", "completed"}},
      {"uploading", false, Ogg::Truncated, 1, {"uploading", "uploaded", "processing", "completed"}},
      {"encoding", false, Ogg::Whole, 1, {"uploading", "uploaded", "processing", "completed"}},
  };
  // The cases trace where a resumed job re-enters: a row with a remote id goes straight to the
  // poll, and an "uploading" row reuses its Ogg copy only when the copy is whole. An "encoding"
  // row re-encodes even when a whole copy exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " ogg " + std::to_string(int(c.ogg)));
    JobRig rig;
    rig.ctx.auto_delete_local_after_upload = false;
    const std::string id = "r1";
    rig.db.add(id, c.state, kConsent);
    // The remote id is what sends the job to the poll; a row without one must upload.
    if (c.remote) {
      ASSERT_TRUE(db::recordings::set_remote_id(rig.db.pool, id, "rec-7"));
    }
    const fs::path ogg = rig.db.dir / "recordings" / "r1.ogg";
    if (c.ogg != Ogg::None) {
      ASSERT_TRUE(encoder::encode_wav_to_ogg_opus(rig.db.wav_path(id)));
      EXPECT_TRUE(ogg_stream_complete(ogg));
      // Cutting 10 bytes off the end leaves the last page incomplete, so ogg_stream_complete
      // rejects the copy and the job encodes again (encodes 1 in that case).
      if (c.ogg == Ogg::Truncated) fs::resize_file(ogg, fs::file_size(ogg) - 10);
    }
    // Clears the transitions written while the test set the row up, so states() reports only what
    // the run wrote.
    ASSERT_TRUE(rig.db.pool->execute("DELETE FROM state_log"));
    rig.run(id);

    EXPECT_EQ(rig.encodes, c.encodes);
    EXPECT_EQ(rig.db.states(id), c.states);
    if (c.remote) {
      EXPECT_TRUE(rig.api->seen_uploads.empty());
      EXPECT_EQ(rig.api->seen_polls, std::vector<std::string>{"rec-7"});
      // A resumed poll announces only the processed event; recording:uploaded is not sent again.
      EXPECT_EQ(rig.app.log(), std::vector<std::string>{rig.ev("recording:processed", id)});
    } else {
      ASSERT_EQ(rig.api->seen_uploads.size(), 1u);
      EXPECT_EQ(rig.api->seen_uploads[0].file, ogg);
      // Even after the truncated case the file is whole again, because the new encode overwrote
      // it.
      EXPECT_TRUE(ogg_stream_complete(ogg));
    }
  }
}

// "a" has pending consent and moves to awaiting_consent with an event and the window; "b" is
// already waiting, so its run writes and emits nothing.
TEST(UploadJob, MissingConsentHoldsTheRowAndBringsTheWindowForward) {
  JobRig rig;
  rig.db.add("a", "recorded", R"({"consent":{"status":"pending"}})");
  rig.db.add("b", "awaiting_consent", std::nullopt);
  rig.run("a");
  rig.run("b");
  EXPECT_EQ(rig.db.states("a"), std::vector<std::string>{"awaiting_consent"});
  EXPECT_TRUE(rig.db.states("b").empty());
  std::vector<std::string> want{rig.ev("recording:awaiting_consent", "a")};
  want.insert(want.end(), kWindow.begin(), kWindow.end());
  EXPECT_EQ(rig.app.log(), want);
  EXPECT_TRUE(rig.api->seen_uploads.empty());

  // Without an application handle: the same write, no event, no window.
  rig.ctx.app = nullptr;
  // A row with no metadata at all counts as lacking consent, the same as a pending one.
  rig.db.add("c", "recorded", std::nullopt);
  rig.run("c");
  EXPECT_EQ(rig.db.states("c"), std::vector<std::string>{"awaiting_consent"});
  // The log is unchanged from before, which proves no event or window call without an application
  // handle.
  EXPECT_EQ(rig.app.log(), want);
}

// A job may start for a row that has left the way up since it was sent or scanned (a rescan that
// read it just before its last job completed or failed, a consent step under way, a deletion).
TEST(UploadJob, RowsWithNothingToSendAreLeftAsTheyAre) {
  struct Case {
    const char* state;
    std::optional<std::string> metadata;
    std::optional<std::string> error;
  } cases[] = {
      {"deleted", std::nullopt},
      {"completed", kConsent},
      {"completed", std::nullopt},
      {"recording", kConsent},
      {"recording", std::nullopt},
      {"awaiting_consent", kConsent},
      {"failed", kConsent, "Transkription fehlgeschlagen: Audio leer"},
      {"failed", std::nullopt, "auth_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.metadata.value_or("-"));
    JobRig rig;
    rig.db.add("r", c.state, c.metadata);
    if (c.error) {
      ASSERT_TRUE(rig.db.pool->execute("UPDATE recordings SET error_message = ?1 WHERE id = 'r'", {*c.error}));
    }
    rig.run("r");
    // An id with no row must end the job without a write, an encode or a server call.
    rig.run("never-was");
    EXPECT_TRUE(rig.db.states("r").empty());
    EXPECT_EQ(rig.db.row("r").state.text(), c.state);
    EXPECT_EQ(rig.db.row("r").error_message, c.error);
    EXPECT_TRUE(rig.api->seen_uploads.empty());
    EXPECT_TRUE(rig.api->seen_polls.empty());
    EXPECT_EQ(rig.encodes, 0);
    EXPECT_TRUE(rig.app.log().empty());
  }
}

TEST(UploadJob, FailedAttemptsEndAsTheOutcomeRulesSay) {
  using A = ScriptedApi::Answer;
  auto err = [](AppError e) -> A { return fail(std::move(e)); };
  // An empty uploads or polls list leaves that call to the scripted server's default success, so
  // the "server failed" cases upload and fail only at the poll. A 404 fails with the remote-gone
  // text and emits nothing, while a 422 fails with its display text. An expired session fails the
  // row only before the upload; after it the row stays in processing.
  struct Case {
    const char* name;
    std::vector<A> uploads, polls;
    std::string state;
    std::optional<std::string> error;
    std::vector<std::string> events;  // "uploaded", "processed", "failed", "awaiting", "window"
  } cases[] = {
      {"server failed, no text",
       {},
       {ScriptedApi::ok("failed")},
       "failed",
       "core api reported failed",
       {"uploaded", "failed"}},
      {"server failed, text",
       {},
       {ScriptedApi::ok("failed", "Transkription fehlgeschlagen")},
       "failed",
       "Transkription fehlgeschlagen",
       {"uploaded", "failed"}},
      {"404",
       {err(AppError::api_http("HTTP 404 Not Found: NOT_FOUND: weg", 404, "NOT_FOUND"))},
       {},
       "failed",
       "Aufnahme ist auf dem Server nicht mehr vorhanden",
       {}},
      {"consent required",
       {err(AppError::api_http("HTTP 409 Conflict: CONSENT_REQUIRED: fehlt", 409, "CONSENT_REQUIRED"))},
       {},
       "awaiting_consent",
       std::nullopt,
       {"awaiting", "window"}},
      {"422",
       {err(AppError::api_http("HTTP 422 Unprocessable Entity: VALIDATION: bad", 422, "VALIDATION"))},
       {},
       "failed",
       "Core API error: HTTP 422 Unprocessable Entity: VALIDATION: bad",
       {"failed"}},
      {"session expired before upload", {err(AppError::not_authenticated())}, {}, "failed", "auth_expired", {"failed"}},
      {"session expired after upload",
       {},
       {err(AppError::not_authenticated())},
       "processing",
       std::nullopt,
       {"uploaded"}},
      // Decided on the status and the code, not on words inside the text.
      {"500 mentioning HTTP 404 and CONSENT_REQUIRED",
       {err(AppError::api_http("HTTP 500 Internal Server Error: HTTP 404 CONSENT_REQUIRED HTTP 4", 500)),
        ScriptedApi::ok("processing")},
       {},
       "completed",
       std::nullopt,
       {"uploaded", "processed"}},
      {"transport then ok",
       {err(AppError::api("send: connection reset")), ScriptedApi::ok("processing")},
       {},
       "completed",
       std::nullopt,
       {"uploaded", "processed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    rig.db.add("r", "recorded", kConsent);
    // Each upload or poll call takes the next queued answer in order.
    rig.api->uploads.assign(c.uploads.begin(), c.uploads.end());
    rig.api->polls.assign(c.polls.begin(), c.polls.end());
    rig.run("r");
    const auto row = rig.db.row("r");
    EXPECT_EQ(row.state.text(), c.state);
    EXPECT_EQ(row.error_message, c.error);
    std::vector<std::string> want;
    for (const auto& e : c.events) {
      if (e == "window") want.insert(want.end(), kWindow.begin(), kWindow.end());
      else want.push_back(rig.ev(e == "awaiting" ? "recording:awaiting_consent" : "recording:" + e, "r"));
    }
    // The announcement of a retry has its own test below.
    auto log = rig.app.log();
    // Retry announcements are removed because their count and text are checked by the retry tests.
    std::erase_if(log, [](const std::string& l) { return l.rfind("recording:retrying ", 0) == 0; });
    EXPECT_EQ(log, want);
  }
}

// While an upload is retried after a failure its row says why, in German (a proxy's refusal in the
// proxy's words), until it goes through; every attempt carries the same idempotency key, so an
// attempt that was cut off after the server stored it gives the server no second copy.
TEST(UploadJob, AnUploadRetriedAfterAFailureSaysWhyUntilItGoesThrough) {
  const std::string proxy =
      "Der Proxy dieses Computers hat die Verbindung zum Server abgelehnt (CONNECT tunnel failed, response 407). "
      "Bitte die Proxy-Einstellungen pr\u00fcfen.";
  const std::string cut = "send: Operation timed out: the answer took longer than 60 seconds after the request";
  JobRig rig;
  rig.db.add("r", "recorded", kConsent);
  rig.api->uploads = {fail(AppError::proxy_refused(proxy)), fail(AppError::api(cut)), ScriptedApi::ok("processing")};
  std::vector<std::optional<std::string>> shown;  // the row's text as each attempt begins
  // The hook fires as each attempt begins, before its answer, so `shown` holds the row's text from
  // the previous failure: none for the first attempt.
  rig.api->on_upload = [&] { shown.push_back(rig.db.row("r").error_message); };
  rig.run("r");
  EXPECT_EQ(shown,
            (std::vector<std::optional<std::string>>{
                std::nullopt, proxy, "Das Hochladen ist fehlgeschlagen und wird wiederholt: Core API error: " + cut}));
  ASSERT_EQ(rig.api->seen_uploads.size(), 3u);
  // Every attempt sends the local id as idempotency key, so an attempt the server stored before
  // the connection broke creates no second copy.
  for (const auto& u : rig.api->seen_uploads) EXPECT_EQ(u.key, "r");
  const auto row = rig.db.row("r");
  EXPECT_EQ(row.state.text(), "completed");
  // A successful upload clears the retry text from the row.
  EXPECT_EQ(row.error_message, std::nullopt);
  ASSERT_FALSE(rig.app.log().empty());
  // The first event announces the retry as a JSON object carrying the first failure's reason.
  EXPECT_EQ(rig.app.log()[0], R"(recording:retrying {"id":"r","reason":")" + proxy + R"("})");
}

// A recording whose audio is gone fails at once with the reason, not after a day of retries.
TEST(UploadJob, AnUploadWithoutItsAudioFailsAtOnce) {
  // Both states are before the server holds the recording, so without audio nothing can ever be
  // sent.
  for (const char* state : {"recorded", "uploading"}) {
    SCOPED_TRACE(state);
    JobRig rig;
    rig.db.add("r", state, kConsent);
    fs::remove(rig.db.wav_path("r"));
    rig.run("r");
    const auto row = rig.db.row("r");
    EXPECT_EQ(row.state.text(), "failed");
    EXPECT_EQ(row.error_message, kAudioGoneText);
    // No back-off is slept at all: the missing audio is final, not retried.
    EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(0));
    EXPECT_TRUE(rig.api->seen_uploads.empty());
    EXPECT_EQ(rig.app.log(), std::vector<std::string>{rig.ev("recording:failed", "r")});
  }
}

// Deleting a recording whose upload waits for its next try ends the job at once, and the tray's
// note of the retry goes with it.
TEST(UploadJob, ADeletionEndsTheWaitOfARetriedUpload) {
  JobRig rig;
  test::ManualClock manual;
  // A separate clock whose wait_for_waiters lets the test block until the job sits in its
  // back-off.
  rig.ctx.clock = &manual;
  rig.ctx.cancels = std::make_shared<JobCancels>();
  std::stop_source process;  // ends a job that missed its deletion, so the rig outlives it
  // A safety net: if the cancel is missed, the process stop still ends the job so the rig outlives
  // it.
  rig.ctx.stop = process.get_token();
  rig.db.add("r", "recorded", kConsent);
  rig.api->uploads = {fail(AppError::api("send: Couldn't connect to server"))};
  rig.api->repeat_last = true;
  auto job = std::async(std::launch::async, [&] { rig.run("r"); });
  // Returns once the job waits on the clock, which happens only after its first upload failed.
  ASSERT_TRUE(manual.wait_for_waiters(1));
  ASSERT_TRUE(db::recordings::mark_deleted(rig.db.pool, "r"));
  rig.ctx.cancels->cancel("r");
  // Bounds the wait in real time; on timeout the test fails and requests the process stop so
  // job.get() still returns.
  if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the job still waits after its recording was deleted";
    process.request_stop();
  }
  job.get();
  EXPECT_EQ(rig.api->seen_uploads.size(), 1u);
  const auto log = rig.app.log();
  ASSERT_FALSE(log.empty());
  // The last event withdraws the tray's retry note with a null reason.
  EXPECT_EQ(log.back(), R"(recording:retrying {"id":"r","reason":null})");
}

TEST(UploadJob, RetryableFailuresBackOffUntilTheDayIsUsedUp) {
  JobRig rig;
  rig.db.add("r", "recorded", kConsent);
  rig.api->uploads = {fail(AppError::api_http("HTTP 503 Service Unavailable: busy", 503))};
  rig.api->repeat_last = true;
  rig.run("r");
  // 5 + 30 + 120 + 300 s, then 600 s per failure, until 86 400 s have passed.
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(455 + 144 * 600));
  // The budget is checked against time already slept, after a failure: after 455 + 143 × 600 = 86
  // 255 s one more 600 s wait is taken, reaching 86 855 s, and the 149th upload's failure then
  // ends the job.
  EXPECT_EQ(rig.api->seen_uploads.size(), 4u + 144u + 1u);
  // The retry is announced once despite 148 retries.
  EXPECT_EQ(rig.db.row("r").error_message, "retry budget exhausted");
  // The retry is announced once, with its reason; the last word is the failure.
  EXPECT_EQ(rig.app.log(),
            (std::vector<std::string>{R"(recording:retrying {"id":"r","reason":"Das Hochladen ist fehlgeschlagen und )"
                                      R"(wird wiederholt: Core API error: HTTP 503 Service Unavailable: busy"})",
                                      rig.ev("recording:failed", "r")}));
}

TEST(UploadJob, ProcessingThatNeverEndsTimesOutAndIsPolledAgain) {
  JobRig rig;
  rig.db.add("r", "recorded", kConsent);
  // 721 answers of "processing" last from 0 s to 3600 s at the 5 s poll pause, which hits the
  // processing deadline.
  for (int i = 0; i < 721; ++i) rig.api->polls.push_back(ScriptedApi::ok("processing"));
  rig.run("r");
  // Polls at 0, 5, ..., 3600 s, the 5 s back-off, then one more poll that finds it completed.
  EXPECT_EQ(rig.api->seen_polls.size(), 722u);
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(3600 + 5));
  // The deadline repeats the poll after the shortest back-off; it never uploads again.
  EXPECT_EQ(rig.api->seen_uploads.size(), 1u);
  EXPECT_EQ(rig.db.row("r").state.text(), "completed");
}

TEST(UploadJob, AWavFileEndsInTheStateItsContentAllows) {
  using namespace testwav;
  auto tone = pcm16(tones(8000, 16000, {440}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string state;
    std::optional<std::string> error;
  } cases[] = {
      {"cut short", wav_bytes({.data_size = 64000}, tone), "completed", std::nullopt},
      {"no samples", wav_bytes({}, {}), "completed", std::nullopt},
      {"one sample", wav_bytes({}, pcm16({1234})), "completed", std::nullopt},
      {"8-bit", wav_bytes({.bits = 8}, std::vector<uint8_t>(800, 128)), "failed", "retry budget exhausted"},
      {"float", wav_bytes({.bits = 32, .format_tag = 3}, std::vector<uint8_t>(800, 0)), "failed",
       "retry budget exhausted"},
      {"empty file", {}, "failed", "retry budget exhausted"},
      {"not a WAV file", std::vector<uint8_t>(100, 'x'), "failed", "retry budget exhausted"},
  };
  // Formats the encoder cannot handle are retried until the budget ends, while short or empty but
  // valid PCM still encodes and completes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    rig.db.add("r", "recorded", kConsent);
    write_file(rig.db.wav_path("r"), c.bytes);
    rig.run("r");
    EXPECT_EQ(rig.db.row("r").state.text(), c.state);
    EXPECT_EQ(rig.db.row("r").error_message, c.error);
    // An upload happens only for the cases whose encode succeeded.
    EXPECT_EQ(rig.api->seen_uploads.size(), c.state == "completed" ? 1u : 0u);
  }
}

TEST(UploadJob, AnEncoderThatThrowsIsRetried) {
  JobRig rig;
  rig.db.add("r", "recorded", kConsent);
  auto real = rig.ctx.encode;
  int calls = 0;
  rig.ctx.encode = [&](const fs::path& wav, std::stop_token st) -> Result<fs::path> {
    if (++calls == 1) throw std::runtime_error("boom");
    return real(wav, st);
  };
  // Called directly, the thrown exception becomes an Internal error with the "encode task join"
  // prefix instead of escaping.
  EXPECT_EQ(encode_blocking(rig.ctx, "x.wav").error().display(), "Internal error: encode task join: boom");
  calls = 0;
  rig.run("r");
  EXPECT_EQ(calls, 2);
  // One throw, one shortest back-off of 5 s, then the second call succeeds.
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(5));
  EXPECT_EQ(rig.db.row("r").state.text(), "completed");
}

TEST(UploadJob, ARecordingDeletedWhileItsJobRunsStaysDeleted) {
  struct Case {
    const char* name;
    bool wipe;           // the row is removed, not tombstoned
    bool during_upload;  // else during the poll pause
    std::optional<AppError> upload_error;
  } cases[] = {
      {"during the upload", false, true, std::nullopt},
      {"during the back-off", false, true, AppError::api("send: timed out")},
      {"during the poll pause", false, false, std::nullopt},
      {"wiped during the upload", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRig rig;
    rig.db.add("r", "recorded", kConsent);
    const fs::path ogg = rig.db.dir / "recordings" / "r.ogg";
    // Either tombstones the row or removes every row, while the job is inside the upload or poll
    // call.
    auto del = [&] {
      if (c.wipe) {
        ASSERT_TRUE(rig.db.pool->execute("DELETE FROM recordings"));
      } else {
        ASSERT_TRUE(db::recordings::mark_deleted(rig.db.pool, "r"));
      }
    };
    if (c.during_upload) {
      // The server still receives the upload; the job must notice the deletion afterwards and not
      // overwrite the row.
      rig.api->on_upload = del;
      if (c.upload_error) rig.api->uploads = {fail(*c.upload_error)};
    } else {
      rig.api->on_poll = del;
      rig.api->polls = {ScriptedApi::ok("processing")};
    }
    rig.run("r");
    if (c.wipe) {
      EXPECT_FALSE(rig.db.exists("r"));
    } else {
      const auto row = rig.db.row("r");
      EXPECT_EQ(row.state.text(), "deleted");
      EXPECT_EQ(row.error_message, std::nullopt);
    }
    // No Ogg copy is left behind after a deletion in any case.
    EXPECT_FALSE(fs::exists(ogg));
    EXPECT_EQ(rig.api->seen_uploads.size(), 1u);
    // A deleted recording is never reported as failed.
    for (const auto& e : rig.app.log()) EXPECT_EQ(e.find("failed"), std::string::npos) << e;
  }
}

TEST(UploadJob, MetadataNamesTheStereoLayout) {
  testing::Db db;
  db.add("s", "recorded", std::nullopt, 2);
  db.add("m", "recorded", std::nullopt, 1);
  const fs::path stereo = db.wav_path("s"), mono = db.wav_path("m");
  struct Case {
    fs::path wav;
    std::optional<std::string> stored, sent;
  } cases[] = {
      {stereo, std::nullopt, R"({"audio_layout":"mic_system"})"},
      {stereo, "kein json", R"({"audio_layout":"mic_system"})"},
      {stereo, R"({"b": [1, {"d":1,"c":2}], "audio_layout": "x", "a": "ä"})",
       R"({"a":"ä","audio_layout":"mic_system","b":[1,{"c":2,"d":1}]})"},
      {stereo, "[1, 2]", "[1, 2]"},
      {mono, R"({"b": 1,  "a": 2})", R"({"b": 1,  "a": 2})"},
      {mono, std::nullopt, std::nullopt},
      {db.dir / "missing.wav", "{ }", "{ }"},
  };
  // Stereo files always get the layout key: a missing or unparsable text becomes just that object,
  // and an existing "audio_layout" is overwritten. A JSON array, a mono file or a missing file
  // keeps the stored text byte for byte.
  for (const auto& c : cases)
    EXPECT_EQ(upload_metadata(c.wav, c.stored), c.sent) << c.wav << " " << c.stored.value_or("-");
}

}  // namespace
}  // namespace quorvel::upload::worker

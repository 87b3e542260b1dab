// Recording through the host harness with the fake audio host: answers, events, rows and files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "db/db.h"
#include "db/recordings.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

uint32_t u32(const std::string& b, size_t off) {
  uint32_t v = 0;
  if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Opens a new pool for each call, so every read sees what the harness has committed. A missing row
// records a test failure and returns a default row, so the caller's checks fail without
// dereferencing an empty result.
db::RecordingRow row_of(const std::filesystem::path& data, const std::string& id) {
  auto pool = db::open(data / "quorvel.db");
  EXPECT_TRUE(pool);
  auto r = db::recordings::get(*pool, id);
  EXPECT_TRUE(r && *r) << id;
  return r && *r ? **r : db::RecordingRow{};
}

// Collects the names of all events the harness has emitted so far, in the order they arrived.
std::vector<std::string> event_names(HarnessProcess& h) {
  std::vector<std::string> out;
  for (const auto& e : h.events()) out.push_back(e["event"].get<std::string>());
  return out;
}

// The running recording as `recording_current` reports it, once `done` holds for it.
Json current_once(HarnessProcess& h, const std::function<bool(const Json&)>& done) {
  // Repeats recording_current until the answer is an object for which done holds. A null ok,
  // meaning no recording is running, keeps the polling going.
  auto r = h.call_until("recording_current",
                        [&](const Json& a) { return a.contains("ok") && a["ok"].is_object() && done(a["ok"]); });
  EXPECT_TRUE(r) << "the recording did not get there";
  return r ? (*r)["ok"] : Json();
}

TEST(RecordingHarness, StartAndStopWriteTheRowTheEventsAndTheFile) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake", .hold_uploads = true});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();

  // Before any start, a stop fails, current answers null, and a start without captureSystemAudio
  // is refused with a plain string instead of a code and message object.
  EXPECT_EQ(h.call("recording_stop")["err"], Json::parse(R"({"code":"Internal","message":"no active recording"})"));
  EXPECT_EQ(h.call("recording_current")["ok"], Json(nullptr));
  EXPECT_EQ(h.call("recording_start", Json::object())["err"],
            "command recording_start missing required key captureSystemAudio");

  Json started = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false,"title":"  Jour fixe ",
      "mandant":" Kanzlei ","attendees":["A"," ",""],"expectedSpeakers":0})"));
  ASSERT_TRUE(started.contains("ok")) << started.dump() << h.stderr_text();
  const std::string id = started["ok"]["recordingId"];
  // Matches the text form of a version 7 UUID: the third group starts with 7 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  auto ev = h.wait_event("recording:started");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], id);
  auto row = row_of(dir / "d", id);
  EXPECT_EQ(row.state.text(), "recording");
  // The title is stored untrimmed at start, while the metadata fields are trimmed and blank
  // attendees dropped.
  EXPECT_EQ(row.title, "  Jour fixe ");
  EXPECT_EQ(row.metadata_json, R"({"attendees":["A"],"mandant":"Kanzlei"})");
  EXPECT_EQ(row.local_path, (dir / "d" / "recordings" / (id + ".wav")).string());

  // A second start while one is running is refused, and the first recording goes on.
  EXPECT_EQ(h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"))["err"],
            Json::parse(R"({"code":"Internal","message":"a recording is already active"})"));

  // The fake microphone delivers in real time.
  Json cur = current_once(h, [](const Json& c) { return c["elapsedSeconds"] >= 2 && c["sizeBytes"] > 60000; });
  EXPECT_EQ(cur["id"], id);
  EXPECT_GE(cur["elapsedSeconds"].get<int>(), 2);
  EXPECT_LE(cur["elapsedSeconds"].get<int>(), 3);
  EXPECT_GT(cur["sizeBytes"].get<uint64_t>(), 60000u);

  // Keep recording answers null and leaves the recording running.
  EXPECT_EQ(h.call("recording_keep_recording")["ok"], Json(nullptr));
  EXPECT_EQ(h.call("recording_stop")["ok"]["recordingId"], id);
  auto names = event_names(h);
  // Without consent, the stop adds awaiting_consent after stopped.
  EXPECT_EQ(names, (std::vector<std::string>{"recording:started", "recording:stopped", "recording:awaiting_consent"}));
  row = row_of(dir / "d", id);
  EXPECT_EQ(row.state.text(), "awaiting_consent");
  EXPECT_TRUE(row.ended_at.has_value());
  EXPECT_GE(row.duration_seconds.value_or(0), 2);
  EXPECT_LE(row.duration_seconds.value_or(0), 3);
  const std::string wav = read_file(row.local_path);
  // The stored size and the header's data size at offset 40 both equal the file size minus the 44
  // header bytes. The RIFF size at offset 4 excludes only its first 8 bytes, and byte 22 gives one
  // channel.
  EXPECT_EQ(row.audio_size_bytes, int64_t(wav.size()) - 44);
  EXPECT_EQ(u32(wav, 40), wav.size() - 44);
  EXPECT_EQ(u32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav[22], 1);
  EXPECT_EQ(h.call("recording_stop")["err"]["message"], "no active recording");

  // Consent afterwards: the row goes to "recorded" and keeps its other metadata.
  EXPECT_EQ(h.call("recording_confirm_consent",
                   Json::parse(R"({"id":")" + id +
                               R"(","consent":{"status":"confirmed","by":"x"},"expectedSpeakers":3})"))["ok"],
            Json(nullptr));
  row = row_of(dir / "d", id);
  EXPECT_EQ(row.state.text(), "recorded");  // the held upload worker has not taken it on
  // The consent and the new speaker count are merged into the stored metadata. The attendees and
  // the other field stay, and keys stay sorted.
  EXPECT_EQ(
      row.metadata_json,
      R"({"attendees":["A"],"consent":{"by":"x","status":"confirmed"},"expected_speakers":3,"mandant":"Kanzlei"})");
  // An unknown id is refused even when the consent is null.
  EXPECT_EQ(h.call("recording_confirm_consent", Json::parse(R"({"id":"nope","consent":null})"))["err"]["message"],
            "recording not found: nope");
}

TEST(RecordingHarness, ConsentGivenDuringTheRecordingQueuesItAtTheStop) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake", .hold_uploads = true});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::string id = h.call("recording_start", Json::parse(R"({"captureSystemAudio":true})"))["ok"]["recordingId"];
  // Consent for the running recording is stored, but the file is not queued while it is written.
  EXPECT_EQ(h.call("recording_confirm_consent", Json{{"id", id}, {"consent", {{"status", "confirmed"}}}})["ok"],
            Json(nullptr));
  EXPECT_EQ(row_of(dir / "d", id).state.text(), "recording");
  // Consent for the running recording is written to the metadata at once, while the state stays
  // "recording".
  EXPECT_EQ(row_of(dir / "d", id).metadata_json, R"({"consent":{"status":"confirmed"}})");
  EXPECT_EQ(h.call("recording_update_metadata",
                   Json::parse(R"({"title":"   ","notes":" n ","consent":{"status":"confirmed"}})"))["ok"],
            Json(nullptr));
  auto row = row_of(dir / "d", id);
  // A title that is only spaces clears the title to null, and the notes are stored trimmed.
  EXPECT_EQ(row.title, std::nullopt);
  EXPECT_EQ(row.metadata_json, R"({"consent":{"status":"confirmed"},"notes":"n"})");
  // Waits at least one second, so the file holds audio before the stop.
  current_once(h, [](const Json& c) { return c["elapsedSeconds"] >= 1; });
  EXPECT_EQ(h.call("recording_stop")["ok"]["recordingId"], id);
  // No awaiting_consent event follows the stop, because consent was already stored.
  EXPECT_EQ(event_names(h), (std::vector<std::string>{"recording:started", "recording:stopped"}));
  row = row_of(dir / "d", id);
  // Consented: "recorded" for the upload rather than held for consent.
  EXPECT_EQ(row.state.text(), "recorded");
  const std::string wav = read_file(row.local_path);
  EXPECT_EQ(wav[22], 2);  // the fake speaker is there: stereo
  EXPECT_EQ(row.audio_size_bytes, int64_t(wav.size()) - 44);
  EXPECT_EQ(u32(wav, 40), wav.size() - 44);
}

TEST(RecordingHarness, ARunningRecordingIsNotDeletedAndItsStopLeavesATombstoneAlone) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake", .hold_uploads = true});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::string id = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"))["ok"]["recordingId"];
  // Waits until the file has data, so the checks below see an existing file.
  current_once(h, [](const Json& c) { return c["sizeBytes"] > 0; });  // the file is being written
  const Json in_progress{{"code", "InvalidInput"}, {"message", "recording still in progress: " + id}};
  // Both delete commands refuse with the same InvalidInput error, and the row and its file stay as
  // they were.
  EXPECT_EQ(h.call("recording_delete", {{"localId", id}})["err"], in_progress);
  EXPECT_EQ(h.call("recording_delete_local", {{"id", id}})["err"], in_progress);
  const auto row = row_of(dir / "d", id);
  EXPECT_EQ(row.state.text(), "recording");
  EXPECT_TRUE(std::filesystem::exists(row.local_path));

  // The sign-out wipe tombstones every row before it removes them; a stop in between keeps it so.
  auto pool = db::open(dir / "d" / "quorvel.db");
  ASSERT_TRUE(pool);
  // Tombstones the row directly in the database while the recording is still running.
  ASSERT_TRUE(db::recordings::mark_deleted(*pool, id));
  EXPECT_EQ(h.call("recording_stop")["ok"]["recordingId"], id);
  const auto tomb = row_of(dir / "d", id);
  EXPECT_EQ(tomb.state.text(), "deleted");
  // The stop writes neither an end time nor a size onto the tombstone, and its state stays
  // deleted.
  EXPECT_EQ(tomb.ended_at, std::nullopt);
  EXPECT_EQ(tomb.audio_size_bytes, std::nullopt);
  EXPECT_EQ(event_names(h), (std::vector<std::string>{"recording:started", "recording:stopped"}));
}

// Consent and deletion of the same recording sent together, in both orders: whichever lands last,
// a deleted recording keeps nothing but its id, also in the file after the program has ended.
TEST(RecordingHarness, ConsentAndDeletionSentTogetherLeaveBareTombstones) {
  TempDir dir;
  const auto data = dir / "d";
  // Rows are inserted before the harness starts, so every one exists when the burst arrives.
  constexpr int kRows = 150;
  auto id_of = [](int i) { return "r" + std::to_string(i); };
  {
    auto pool = db::open(data / "quorvel.db");
    ASSERT_TRUE(pool);
    for (int i = 0; i < kRows; ++i) {
      // No audio file: a job that takes a row on before its deletion only fails to encode it.
      ASSERT_TRUE(db::recordings::insert(
          *pool, id_of(i), "Jour fixe", (data / "recordings" / (id_of(i) + ".wav")).string(),
          "2026-07-03T09:00:00+00:00", std::string(R"({"attendees":["Anna Roth"],"mandant":"Kanzlei"})")));
      // Set directly to awaiting_consent, so a consent that lands first moves the row on.
      ASSERT_TRUE((*pool)->execute("UPDATE recordings SET state = 'awaiting_consent' WHERE id = ?1", {id_of(i)}));
    }
  }
  HarnessProcess h({.data_dir = data, .audio = "fake"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  std::string burst;
  for (int i = 0; i < kRows; ++i) {
    // i % 4 < 2 picks the delete command in pairs, and i % 2 picks the order. For example, rows 0
    // to 3 give delete_local first, delete_local after consent, delete first, and delete after
    // consent.
    const Json del = i % 4 < 2
                         ? Json{{"id", "d" + id_of(i)}, {"cmd", "recording_delete_local"}, {"args", {{"id", id_of(i)}}}}
                         : Json{{"id", "d" + id_of(i)}, {"cmd", "recording_delete"}, {"args", {{"localId", id_of(i)}}}};
    const Json consent{{"id", "c" + id_of(i)},
                       {"cmd", "recording_confirm_consent"},
                       {"args", {{"id", id_of(i)}, {"consent", {{"status", "confirmed"}, {"by", "Anna Roth"}}}}}};
    const bool delete_first = i % 2 == 0;
    burst += json::dump(delete_first ? del : consent) + "\n" + json::dump(delete_first ? consent : del) + "\n";
  }
  // Drops the newline after the last command and sends all 300 commands in one send_line call, so
  // the two commands for each row arrive together.
  burst.pop_back();
  ASSERT_TRUE(h.send_line(burst));
  for (int i = 0; i < kRows; ++i) {
    // Deletion must succeed in every order. Consent may succeed or answer not found, depending on
    // which command was handled first.
    EXPECT_EQ(h.answer("d" + id_of(i)), (Json{{"id", "d" + id_of(i)}, {"ok", nullptr}}));
    const Json c = h.answer("c" + id_of(i));
    if (!c.contains("ok")) {
      EXPECT_EQ(c["err"], (Json{{"code", "Internal"}, {"message", "recording not found: " + id_of(i)}})) << c.dump();
    }
  }
  // The harness is ended before the file is reopened, so the rows are checked as they stay on
  // disk.
  EXPECT_EQ(WEXITSTATUS(h.finish()), 0);

  auto pool = db::open(data / "quorvel.db");
  ASSERT_TRUE(pool);
  for (int i = 0; i < kRows; ++i) {
    auto row = db::recordings::get(*pool, id_of(i));
    ASSERT_TRUE(row && *row) << id_of(i);
    EXPECT_EQ((*row)->state.text(), "deleted") << id_of(i);
    // The title, the metadata and the path are all cleared; only the id and the deleted state
    // remain.
    EXPECT_EQ((*row)->title, std::nullopt) << id_of(i);
    EXPECT_EQ((*row)->metadata_json, std::nullopt) << id_of(i);
    EXPECT_EQ((*row)->local_path, "") << id_of(i);
  }
}

TEST(RecordingHarness, KillDuringARecordingLeavesAFileDescribedUpToItsLastHeaderUpdate) {
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "fake"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  const std::string id = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"))["ok"]["recordingId"];
  // The writer brings the header up to date once ten seconds are written.
  const auto file = dir / "d" / "recordings" / (id + ".wav");
  // 2 bytes × 16000 × 10 = 320000, less a tenth of a second's 3200 bytes, gives 316800. This
  // leaves slack below a full ten seconds.
  const uint32_t ten_seconds = 2u * 16000 * 10 - 2u * 16000 / 10;
  // The predicate ignores the answer and rereads the header on each poll until the data size
  // reaches ten seconds.
  ASSERT_TRUE(current_once(h, [&](const Json&) { return u32(read_file(file), 40) >= ten_seconds; }).is_object());
  // SIGKILL gives the process no chance to bring the header up to date or close the file.
  h.kill9();
  const std::string wav = read_file(file);
  const uint32_t described = u32(wav, 40);
  EXPECT_GE(described, ten_seconds);  // about ten seconds
  // The header never claims more data than is on disk, and it claims whole 16-bit samples, hence
  // an even size.
  EXPECT_LE(described, wav.size() - 44);
  EXPECT_EQ(described % 2, 0u);
  EXPECT_EQ(row_of(dir / "d", id).state.text(), "recording");

  // The next start keeps the audio: the row goes on to upload and the file stays as it was.
  HarnessProcess again({.data_dir = dir / "d", .audio = "fake", .hold_uploads = true});
  ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
  // The next start moves the interrupted row to "recorded" without rewriting its audio.
  EXPECT_EQ(row_of(dir / "d", id).state.text(), "recorded");
  const std::string kept = read_file(file);
  EXPECT_EQ(kept.size(), wav.size());
  EXPECT_GE(u32(kept, 40), described);
  EXPECT_LE(u32(kept, 40), kept.size() - 44);
  // The file keeps its length and audio bytes. Only the header's data size may have grown, up to
  // what is on disk.
  EXPECT_TRUE(kept.compare(44, std::string::npos, wav, 44, std::string::npos) == 0);

  // Let go, the upload worker takes the row on; without consent it waits for one.
  EXPECT_EQ(again.call("harness:release_uploads")["ok"], Json(nullptr));
  // No consent was stored, so after the release the upload worker holds the row and emits
  // awaiting_consent with its id.
  auto held = again.wait_event("recording:awaiting_consent", std::chrono::seconds(30));
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["payload"], id);
  EXPECT_EQ(row_of(dir / "d", id).state.text(), "awaiting_consent");
}

}  // namespace
}  // namespace quorvel::test

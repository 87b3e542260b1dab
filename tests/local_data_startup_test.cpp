/*
 * Tests each start-up maintenance step on a real database and recordings folder, then the whole
 * run_startup_maintenance sequence. StartupTest gives each test a fresh data folder, an opened
 * pool and a LogTail marked after opening, so log.messages() holds only what the steps under test
 * write. Rows go in through insert_raw with any state. Outcomes are read back through
 * db::recordings::get and the files left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "db/db.h"
#include "db/migrations.h"
#include "db/recordings.h"
#include "settings/settings.h"
#include "startup.h"
#include "support/local_data.h"
#include "support/wav_bytes.h"
#include "time.h"
#include "upload/job.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using db::testing::insert_raw;
using db::testing::LogTail;
using db::testing::RawRow;
using db::testing::TempDir;
using db::testing::write_bytes;

// A canonical 44-byte PCM header claiming `data_bytes`, followed by `payload` bytes.
void write_wav(const fs::path& p, uint16_t channels, uint32_t data_bytes, size_t payload) {
  // Appends `v` as `n` little-endian bytes. The header fields follow: byte rate 16000 × channels ×
  // 2 and block align channels × 2, so a frame is 2 bytes mono and 4 stereo.
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string h = "RIFF";
  le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);
  le(h, channels, 2);
  le(h, 16000, 4);
  le(h, 16000 * channels * 2, 4);
  le(h, channels * 2, 2);
  le(h, 16, 2);
  h += "data";
  le(h, data_bytes, 4);
  std::ofstream f(p, std::ios::binary);
  f << h << std::string(payload, '\x01');
}

// Reads the little-endian 32-bit value at byte `off`, where offset 4 is the RIFF size and 40 the
// data size. The top byte is widened to uint32_t before shifting so the shift stays unsigned.
uint32_t u32_at(const fs::path& p, int off) {
  std::ifstream f(p, std::ios::binary);
  unsigned char b[4] = {};
  f.seekg(off);
  f.read(reinterpret_cast<char*>(b), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StartupTest : public ::testing::Test {
 protected:
  // The recordings and logs folders exist before any step runs. Marking the log after opening
  // keeps migration messages out of the checks.
  void SetUp() override {
    fs::create_directories(dir_ / "recordings");
    fs::create_directories(dir_ / "logs");
    auto p = db::open(dir_ / "quorvel.db");
    ASSERT_TRUE(p);
    pool = *p;
    log.mark();
  }
  std::string rec(const std::string& name) const { return (dir_ / "recordings" / name).string(); }
  std::string state_of(const std::string& id) {
    auto r = db::recordings::get(pool, id);
    EXPECT_TRUE(r);
    return r->has_value() ? (*r)->state.text() : "<none>";
  }
  std::optional<db::RecordingRow> row(const std::string& id) { return *db::recordings::get(pool, id); }
  TempDir dir_;
  std::shared_ptr<db::Pool> pool;
  LogTail log;
};

// Rows still in recording are resolved by their files. Files with audio are kept, with a repaired
// header, and the row becomes recorded. Files of 1024 bytes or fewer, or missing files, are
// removed with their Ogg copy and the row becomes a tombstone. Files that cannot be examined leave
// the row as it is.
TEST_F(StartupTest, RecoveryKeepsRealFilesAndDiscardsEmptyOrMissingOnes) {
  // The payload is 4984 bytes, so the file is 5028. The repaired data size is (5028 − 44) rounded
  // down to a multiple of the 4-byte stereo frame, which is 4984.
  write_wav(rec("big.wav"), 2, 100, 1025 - 44 + 4 * 1000 + 3);  // stereo: 4-byte frames, 3 stray bytes
  write_bytes(rec("small.wav"), 1024);
  write_bytes(rec("small.ogg"), 10);
  // A link to itself, so any attempt to inspect the file fails.
  fs::create_symlink(rec("loop.wav"), rec("loop.wav"));  // cannot be examined
  // A link in a recording's place is not followed out of the folder, whatever it points to.
  write_wav(dir_ / "outside.wav", 1, 0, 4000);
  // The target's bytes are kept, to show afterwards that recovery did not write through the link.
  const std::string outside = read_bytes(dir_ / "outside.wav");
  fs::create_symlink(dir_ / "outside.wav", rec("link.wav"));
  insert_raw(
      *pool,
      {.id = "big", .state = "recording", .local_path = rec("big.wav"), .started_at = "2026-01-01T00:00:01+00:00"});
  insert_raw(
      *pool,
      {.id = "small", .state = "recording", .local_path = rec("small.wav"), .started_at = "2026-01-01T00:00:02+00:00"});
  insert_raw(*pool, {.id = "missing",
                     .state = "recording",
                     .local_path = rec("missing.wav"),
                     .started_at = "2026-01-01T00:00:03+00:00"});
  insert_raw(
      *pool,
      {.id = "loop", .state = "recording", .local_path = rec("loop.wav"), .started_at = "2026-01-01T00:00:04+00:00"});
  insert_raw(
      *pool,
      {.id = "link", .state = "recording", .local_path = rec("link.wav"), .started_at = "2026-01-01T00:00:05+00:00"});

  startup_recover_recordings(pool);

  EXPECT_EQ(state_of("big"), "recorded");
  const uintmax_t size = fs::file_size(rec("big.wav"));
  // The same rounding recovery uses: whole 4-byte frames after the 44-byte header. The RIFF size
  // is checked as 36 plus that.
  const uint32_t data = uint32_t((size - 44) / 4 * 4);
  EXPECT_EQ(u32_at(rec("big.wav"), 40), data);
  EXPECT_EQ(u32_at(rec("big.wav"), 4), 36 + data);
  EXPECT_EQ(state_of("small"), "deleted");
  EXPECT_FALSE(fs::exists(rec("small.wav")));
  EXPECT_FALSE(fs::exists(rec("small.ogg")));
  EXPECT_EQ(state_of("missing"), "deleted");
  EXPECT_EQ(state_of("loop"), "recording");  // left for a later start
  EXPECT_TRUE(fs::is_symlink(rec("loop.wav")));
  EXPECT_EQ(state_of("link"), "recording");
  EXPECT_TRUE(fs::is_symlink(rec("link.wav")));
  EXPECT_TRUE(read_bytes(dir_ / "outside.wav") == outside);

  // The messages appear in the order of the rows' started_at values, which is why each row gets
  // its own start time.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"recording.recovered", "recording.discarded_empty", "recording.discarded_empty",
                                      "recording.recover_failed", "recording.recover_failed"}));
  auto failed = log.named("recording.recover_failed");
  EXPECT_EQ(failed[0]["recording_id"], "loop");
  // The link to a file outside the folder fails with the same error as the self-loop, so neither
  // is followed.
  EXPECT_EQ(failed[0]["error"], "IO error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(failed[1]["recording_id"], "link");
  EXPECT_EQ(failed[1]["error"], "IO error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(log.named("recording.discarded_empty")[0]["level"], "WARN");
}

// A recovered row states the size and the whole seconds of its repaired header, as the stop and an
// adopted file do; a header that cannot be repaired leaves both unknown.
TEST_F(StartupTest, RecoveredRowsHoldWhatTheirRepairedFileHolds) {
  // Each header claims 0 bytes. Recovery stores the whole-frame size and the whole seconds at 16
  // kHz 16-bit. Mono 80001 bytes gives 80000 bytes at 32000 per second, 2 s rounded down from 2.5.
  // Stereo 192003 gives 192000 at 64000 per second, 3 s. A file with no header stays recorded with
  // both unknown.
  struct Case {
    const char* id;
    uint16_t channels;
    size_t payload;  // bytes after the header, which claims none
    std::optional<int64_t> bytes, seconds;
  } cases[] = {
      {"mono", 1, 2 * 32000 + 16000 + 1, 80000, 2},
      {"stereo", 2, 3 * 64000 + 3, 192000, 3},
      {"unreadable", 0, 5000, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.channels) write_wav(rec(std::string(c.id) + ".wav"), c.channels, 0, c.payload);
    else write_bytes(rec(std::string(c.id) + ".wav"), c.payload);  // no WAV header at all
    insert_raw(*pool, {.id = c.id, .state = "recording", .local_path = rec(std::string(c.id) + ".wav")});
  }
  startup_recover_recordings(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = row(c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state.text(), "recorded");
    EXPECT_EQ(r->audio_size_bytes, c.bytes);
    EXPECT_EQ(r->duration_seconds, c.seconds);
    // Recovery fills in size and duration but leaves ended_at unset.
    EXPECT_FALSE(r->ended_at.has_value());
  }
}

TEST_F(StartupTest, RecoveryAtExactly1025Bytes) {
  // 1025 bytes is the smallest file recovery keeps, since the 1024-byte file above was discarded.
  write_wav(rec("edge.wav"), 1, 0, 1025 - 44);
  insert_raw(*pool, {.id = "edge", .state = "recording", .local_path = rec("edge.wav")});
  startup_recover_recordings(pool);
  EXPECT_EQ(state_of("edge"), "recorded");
  EXPECT_EQ(u32_at(rec("edge.wav"), 40), 980u);  // 981 bytes of 2-byte frames
}

// Retention pruning removes the files and leaves a tombstone only for completed rows with no
// remote id that started more than the period ago. Tombstones older than the period are purged,
// except one whose id still names a file in the folder.
TEST_F(StartupTest, PruningTakesOnlyOldCompletedRowsWithoutServerIdAndPurgeFollowsRetention) {
  const std::string old = "2026-01-01T08:00:00+00:00";
  struct Row {
    const char* id;
    const char* state;
    std::optional<std::string> remote_id;
    std::optional<std::string> error;
    std::string started;
    bool pruned;
  };
  const Row rows[] = {
      // Finished and never to be uploaded: what the retention period is for.
      {"c", "completed", {}, {}, old, true},
      {"c-behind", "completed", {}, {}, "1996-01-01T08:00:00+00:00", true},
      // Failed without reaching the server: the only copy, whatever its reason says.
      {"f", "failed", {}, "retry budget exhausted", old, false},
      {"big", "failed", {}, "Core API error: HTTP 413: too large", old, false},
      {"behind", "failed", {}, {}, "1996-01-01T08:00:00+00:00", false},
      {"auth", "failed", {}, "auth_expired", old, false},
      {"consent", "failed", {}, "HTTP 403: consent_required: no consent", old, false},
      {"reworded", "failed", {}, "Die Aufnahme konnte nicht hochgeladen werden.", old, false},
      // The server holds these: delete-after-upload decides over their files.
      {"r", "failed", "srv-r", "core api reported failed", old, false},
      {"done", "completed", "srv-d", {}, old, false},
      {"gone", "failed", "srv-g", upload::kRemoteGoneText, old, false},
      // Not finished yet.
      {"waiting", "awaiting_consent", {}, {}, old, false},
      {"queued", "recorded", {}, {}, old, false},
  };
  // Every row gets a WAV and an Ogg copy, so the checks show which rows lost both files.
  for (const Row& r : rows) {
    write_bytes(rec(std::string(r.id) + ".wav"), 2000);
    write_bytes(rec(std::string(r.id) + ".ogg"), 20);
    insert_raw(*pool, {.id = r.id,
                       .state = r.state,
                       .local_path = rec(std::string(r.id) + ".wav"),
                       .started_at = r.started,
                       .remote_id = r.remote_id,
                       .error_message = r.error});
  }
  // Completed at midnight of the day seven days back, with an empty path. It is kept at a 7-day
  // retention.
  ASSERT_TRUE(
      pool->execute("INSERT INTO recordings (id, state, local_path, started_at, remote_id) VALUES "
                    "('today', 'completed', '', strftime('%Y-%m-%dT00:00:00+00:00', 'now', '-7 days'), NULL)"));
  // updated_at is an SQL expression. At 7 days the 8-day-old tombstone is purged and the 6-day-old
  // one stays.
  insert_raw(*pool, {.id = "t-old", .state = "deleted", .updated_at = "datetime('now', '-8 days')"});
  insert_raw(*pool, {.id = "t-new", .state = "deleted", .started_at = old, .updated_at = "datetime('now', '-6 days')"});
  // A delete that could not remove the file: its tombstone stays while the file is there.
  write_bytes(rec("t-file.ogg"), 20);
  insert_raw(*pool, {.id = "t-file", .state = "deleted", .updated_at = "datetime('now', '-8 days')"});

  log.mark();
  // A period of 0 turns both steps off. Nothing is logged, and even the old completed row keeps
  // its state.
  startup_prune_local_recordings(0, pool);
  startup_purge_tombstones(0, pool);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(state_of("done"), "completed");

  startup_prune_local_recordings(7, pool);
  startup_purge_tombstones(7, pool);
  for (const Row& r : rows) {
    EXPECT_EQ(state_of(r.id), r.pruned ? "deleted" : r.state) << r.id;
    EXPECT_EQ(fs::exists(rec(std::string(r.id) + ".wav")), !r.pruned) << r.id;
    EXPECT_EQ(fs::exists(rec(std::string(r.id) + ".ogg")), !r.pruned) << r.id;
  }
  EXPECT_EQ(state_of("today"), "completed");
  EXPECT_EQ(state_of("t-old"), "<none>");
  EXPECT_EQ(state_of("t-new"), "deleted");
  EXPECT_EQ(state_of("t-file"), "deleted");

  // Only c and c-behind are pruned, giving a count of 2. Only t-old is purged, since t-file's Ogg
  // file still exists.
  auto pruned = log.named("recording.local_pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0]["pruned"], 2);
  EXPECT_EQ(pruned[0]["retention_days"], 7);
  auto purged = log.named("recording.tombstones_purged");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0]["purged"], 1);

  // A second run has nothing to do and logs nothing. t-file's tombstone goes only once its file is
  // gone.
  log.mark();
  startup_prune_local_recordings(7, pool);
  startup_purge_tombstones(7, pool);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(state_of("t-file"), "deleted");
  fs::remove(rec("t-file.ogg"));
  startup_purge_tombstones(7, pool);
  EXPECT_EQ(state_of("t-file"), "<none>");
}

// The sweep removes audio files that no row with a path names, including a tombstone's pair, and
// leaves other files. Failed rows whose message matches consent_required, in any letter case and
// with any character in the underscore's place, go back to awaiting_consent. Their message is
// cleared and updated_at is kept.
TEST_F(StartupTest, SweepAndConsentNormalisation) {
  for (const char* n : {"live.wav", "live.ogg", "tomb.wav", "tomb.ogg", "stray.ogg", "readme.txt"})
    write_bytes(rec(n), 5);
  insert_raw(*pool, {.id = "live", .local_path = rec("live.wav")});
  insert_raw(*pool, {.id = "tomb", .state = "deleted", .local_path = ""});
  insert_raw(
      *pool,
      {.id = "c1", .state = "failed", .error_message = "x CONSENT_REQUIRED y", .updated_at = "'2026-01-02 03:04:05'"});
  insert_raw(*pool, {.id = "c2", .state = "failed", .error_message = "consent-required"});
  insert_raw(*pool, {.id = "c3", .state = "recorded", .error_message = "CONSENT_REQUIRED"});

  startup_sweep_orphan_files(pool, dir_.path());
  startup_normalize_consent_failures(pool);

  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_ / "recordings")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"live.ogg", "live.wav", "readme.txt"}));
  auto c1 = row("c1");
  EXPECT_EQ(c1->state.text(), "awaiting_consent");
  EXPECT_FALSE(c1->error_message);
  EXPECT_EQ(c1->updated_at, *timeutil::parse_sqlite_timestamp("2026-01-02 03:04:05"));
  EXPECT_EQ(state_of("c2"), "awaiting_consent");  // "_" matches any character, letters any case
  EXPECT_EQ(state_of("c3"), "recorded");
  // tomb.wav, tomb.ogg and stray.ogg make the 3 removed files.
  EXPECT_EQ(log.named("recording.orphan_files_swept").at(0)["removed"], 3);
  EXPECT_EQ(log.named("recording.consent_failures_normalized").at(0)["converted"], 2);
}

// A second of tone as the recorder writes it.
std::vector<uint8_t> recording_bytes() {
  namespace tw = upload::testwav;
  // A 44-byte header plus one second of 16 kHz 16-bit mono tone, 32000 bytes of audio.
  return tw::wav_bytes({}, tw::pcm16(tw::tones(16000, 16000, {440.0})));
}

// Files that no row names are adopted only when named by one of the program's own ids and holding
// a repairable header with audio. Other audio files stay without a row. Header-only or small WAVs,
// files a tombstone names and junk.ogg are removed.
TEST_F(StartupTest, FilesThatNoRowNamesStayUnlessATombstoneNamesThemOrTheyHoldNoAudio) {
  const std::string ours = timeutil::uuid_v7(), broken = timeutil::uuid_v7(), tomb = timeutil::uuid_v7(),
                    small = timeutil::uuid_v7();
  std::string v4 = timeutil::uuid_v7();
  // Setting the version digit to 4 gives an id that recording_id_time rejects, so its file is kept
  // but not adopted.
  v4[14] = '4';
  const std::vector<uint8_t> wav = recording_bytes();
  // The header alone, with no audio behind it.
  const std::vector<uint8_t> header(wav.begin(), wav.begin() + 44);
  struct File {
    std::string name;
    std::vector<uint8_t> bytes;
    const char* fate;  // "adopted": kept with a new row; "kept": kept without one; "deleted"
  };
  const auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  const std::vector<File> files = {
      {ours + ".wav", wav, "adopted"},
      {ours + ".ogg", text("OggS copy"), "kept"},
      {"Besprechung.wav", wav, "kept"},
      {v4 + ".wav", wav, "kept"},
      {broken + ".wav", text(std::string(2000, 'x')), "kept"},  // no header to repair: not taken in
      {"lone.ogg", text("OggS whatever"), "kept"},
      {"header-only.wav", header, "deleted"},
      {small + ".wav", std::vector<uint8_t>(wav.begin(), wav.begin() + 300), "deleted"},  // empty, as in recovery
      {"tiny.wav", text("RIFF"), "deleted"},
      {"junk.ogg", text("xxxxx"), "deleted"},
      {tomb + ".wav", wav, "deleted"},
      {tomb + ".ogg", text("OggS"), "deleted"},
  };
  for (const File& f : files) upload::testwav::write_file(rec(f.name), f.bytes);
  write_wav(rec("live.wav"), 1, 2000, 2000);
  insert_raw(*pool, {.id = "live", .local_path = rec("live.wav")});
  insert_raw(*pool, {.id = tomb, .state = "deleted"});

  startup_sweep_orphan_files(pool, dir_.path());

  for (const File& f : files) {
    EXPECT_EQ(fs::exists(rec(f.name)), std::string(f.fate) != "deleted") << f.name;
    const std::string stem = fs::path(f.name).stem().string();
    if (std::string(f.fate) == "kept" && stem != ours) {
      // Kept files other than the adopted one must not gain a row.
      EXPECT_EQ(state_of(stem), "<none>") << f.name;
    }
  }
  EXPECT_TRUE(fs::exists(rec("live.wav")));
  auto adopted = row(ours);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->state.text(), "awaiting_consent");
  EXPECT_EQ(adopted->local_path, rec(ours + ".wav"));
  // The adopted row's started_at is the time carried in its id.
  EXPECT_EQ(adopted->started_at.millis(), startup_detail::recording_id_time(ours)->millis());
  EXPECT_FALSE(adopted->title || adopted->metadata_json || adopted->remote_id);
  EXPECT_EQ(adopted->audio_size_bytes, 32000);  // what its header says: a second at 16 kHz
  EXPECT_EQ(adopted->duration_seconds, 1);
  EXPECT_TRUE(read_bytes(rec(ours + ".wav")) == std::string(wav.begin(), wav.end()));
  EXPECT_EQ(log.named("recording.orphan_adopted").size(), 1u);
  EXPECT_EQ(log.named("recording.orphan_adopt_failed").at(0)["recording_id"], broken);
  // header-only, small, tiny, junk.ogg and the tombstone's two files make 6.
  EXPECT_EQ(log.named("recording.orphan_files_swept").at(0)["removed"], 6);
}

TEST(RecordingIdTime, OnlyTheProgramsOwnIdsCarryATime) {
  // The time is the id's first 48 bits as milliseconds. Each rejected string breaks one rule:
  // version 4, variant digit 7, upper case, one character short, a misplaced hyphen, a non-hex
  // character, and empty.
  EXPECT_EQ(startup_detail::recording_id_time("01890a5d-ac96-774b-bcce-b302099a8057")->millis(), 0x01890a5dac96);
  for (const char* other : {"01890a5d-ac96-474b-bcce-b302099a8057", "01890a5d-ac96-774b-7cce-b302099a8057",
                            "01890A5D-AC96-774B-BCCE-B302099A8057", "01890a5d-ac96-774b-bcce-b302099a805",
                            "01890a5dac96-774b-bcce-b302099a80570", "01890a5d-ac96-774b-bcce-b302099a805g", ""})
    EXPECT_FALSE(startup_detail::recording_id_time(other)) << other;
}

// Two recordings in a data folder at `dir`, one of them with its Ogg copy, and a tombstone whose
// file a crash left behind. Returns the two ids.
std::pair<std::string, std::string> two_recordings(const fs::path& dir) {
  // a is left awaiting_consent and b recorded, and b alone has an Ogg copy. gone.wav belongs to a
  // tombstone with no path, as if a delete had not removed it.
  fs::create_directories(dir / "recordings");
  const std::string a = timeutil::uuid_v7(), b = timeutil::uuid_v7();
  auto pool = *db::open(dir / "quorvel.db");
  for (const std::string& id : {a, b}) {
    upload::testwav::write_file(dir / "recordings" / (id + ".wav"), recording_bytes());
    EXPECT_TRUE(db::recordings::insert(pool, id, "Jour fixe", (dir / "recordings" / (id + ".wav")).string(),
                                       timeutil::now_rfc3339(), std::nullopt));
  }
  write_bytes(dir / "recordings" / (b + ".ogg"), 100);
  EXPECT_TRUE(db::recordings::set_state(pool, a, db::RecordingState::AwaitingConsent));
  EXPECT_TRUE(db::recordings::set_state(pool, b, db::RecordingState::Recorded));
  write_bytes(dir / "recordings" / "gone.wav", 4000);
  insert_raw(*pool, {.id = "gone", .state = "deleted"});
  return {a, b};
}

// Whatever happened to the database, a start keeps both WAV files byte for byte and leaves a row
// whose path resolves to them. Lost rows are adopted again as awaiting_consent, while a surviving
// row keeps its state. gone.wav is removed only where its tombstone is still known.
TEST(StartupWithLostRows, EveryRecordingIsKeptAndListedWhateverTheDatabaseKnows) {
  struct Case {
    const char* name;
    // Changes the data folder made at `made`; returns the folder the program then starts in.
    std::function<fs::path(const fs::path& made, const std::string& second)> change;
    const char* first_state;   // the rows' states after the start
    const char* second_state;  // "awaiting_consent" where the file was taken in again
    bool tombstone_known;      // the database still says "gone.wav" was deleted
  };
  auto remove_db = [](const fs::path& d) {
    // The WAL and shared-memory files go too, so no data of the old database survives.
    for (const char* f : {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm"}) fs::remove(d / f);
  };
  const Case cases[] = {
      {"no database",
       [&](const fs::path& d, const std::string&) {
         remove_db(d);
         return d;
       },
       "awaiting_consent", "awaiting_consent", false},
      {"an empty database file",
       [&](const fs::path& d, const std::string&) {
         remove_db(d);
         write_bytes(d / "quorvel.db", 0);
         return d;
       },
       "awaiting_consent", "awaiting_consent", false},
      {"another program's database",
       [&](const fs::path& d, const std::string&) {
         remove_db(d);
         auto other = db::Pool::create(d / "quorvel.db");
         EXPECT_TRUE(other->execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"));
         EXPECT_TRUE(other->execute("INSERT INTO notes (body) VALUES ('hallo')"));
         return d;
       },
       "awaiting_consent", "awaiting_consent", false},
      {"a data folder moved elsewhere",
       [&](const fs::path& d, const std::string&) {
         // The whole folder is moved, so the rows keep paths written for the old location. The
         // wav_file check below must still give the file in the new folder.
         const fs::path moved = d.parent_path() / "elsewhere" / "data";
         fs::create_directories(moved.parent_path());
         fs::rename(d, moved);
         return moved;
       },
       "awaiting_consent", "recorded", true},
      {"a database restored from before the second recording",
       [&](const fs::path& d, const std::string& second) {
         auto pool = *db::open(d / "quorvel.db");
         EXPECT_TRUE(pool->execute("DELETE FROM recordings WHERE id = ?1", {second}));
         return d;
       },
       "awaiting_consent", "awaiting_consent", true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path made = tmp / "data";
    const auto [a, b] = two_recordings(made);
    const fs::path dir = c.change(made, b);
    const std::string wav = read_bytes(dir / "recordings" / (a + ".wav"));
    // The 44-byte header plus one second of audio confirms that the file the change left is the
    // whole recording.
    ASSERT_EQ(wav.size(), 44u + 32000u) << c.name;

    auto pool = db::open(dir / "quorvel.db");
    ASSERT_TRUE(pool) << c.name;
    run_startup_maintenance(*pool, dir, settings::Settings{});

    for (const auto& [id, state] : {std::pair(a, c.first_state), std::pair(b, c.second_state)}) {
      EXPECT_TRUE(read_bytes(dir / "recordings" / (id + ".wav")) == wav) << c.name << " " << id;
      auto r = db::recordings::get(*pool, id);
      ASSERT_TRUE(r && *r) << c.name << " " << id;
      EXPECT_EQ((*r)->state.text(), state) << c.name << " " << id;
      EXPECT_EQ(db::recordings::wav_file(*pool, (*r)->local_path), dir / "recordings" / (id + ".wav")) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir / "recordings" / (b + ".ogg"))) << c.name;
    EXPECT_EQ(fs::exists(dir / "recordings" / "gone.wav"), !c.tombstone_known) << c.name;
  }
}

// Failed auth_expired rows with no remote id are set back to recorded and their ids sent to the
// queue. srv has a remote id and stays failed. With the queue closed, the row still becomes
// recorded and the failed send is logged with its id.
TEST_F(StartupTest, RequeueSendsStrandedIdsAndReportsAClosedQueue) {
  insert_raw(*pool, {.id = "a", .state = "failed", .error_message = "auth_expired"});
  insert_raw(*pool, {.id = "b", .state = "failed", .error_message = "auth_expired"});
  insert_raw(*pool, {.id = "srv", .state = "failed", .remote_id = "r", .error_message = "auth_expired"});
  auto q = upload::make_queue();
  startup_requeue_auth_stranded(pool, q);
  std::vector<std::string> sent;
  while (auto m = q->try_recv()) sent.push_back(std::get<std::string>(*m));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state_of("a"), "recorded");
  EXPECT_EQ(state_of("srv"), "failed");
  EXPECT_EQ(log.named("startup.requeue_auth_stranded").size(), 2u);

  ASSERT_TRUE(db::recordings::mark_failed(pool, "a", "auth_expired"));
  q->close();
  log.mark();
  startup_requeue_auth_stranded(pool, q);
  auto failed = log.named("startup.requeue_enqueue_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["recording_id"], "a");
  EXPECT_EQ(failed[0]["error"], "Internal error: upload queue closed: channel closed");
  EXPECT_EQ(state_of("a"), "recorded");
}

// A database made before the unique remote id and the consent state, with an uploaded recording the
// user kept: its first start under this build keeps everything of it.
TEST(StartupUpgrade, AnOldUploadedRecordingKeepsTitleMetadataAndFile) {
  TempDir dir;
  fs::create_directories(dir / "recordings");
  const std::string wav = (dir / "recordings" / "019a-1.wav").string();
  write_wav(wav, 1, 4000, 4000);
  {
    auto old_pool = db::Pool::create(dir / "quorvel.db");
    auto lease = old_pool->acquire();
    ASSERT_TRUE(lease);
    // The database gets only the first two embedded migrations. db::open below then opens it as a
    // start of this build would.
    std::vector<db::Migration> two(db::embedded_migrations().begin(), db::embedded_migrations().begin() + 2);
    ASSERT_TRUE(db::run_migrations(**lease, two));
    ASSERT_TRUE((*lease)->execute(
        "INSERT INTO recordings (id, remote_id, title, started_at, ended_at, duration_seconds, local_path, state, "
        "audio_size_bytes, metadata_json) VALUES ('019a-1', 'srv-1', 'Weekly', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-6 months'), strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', "
        "'-6 months'), 2, ?1, 'completed', 4044, '{\"mandant\":\"Huber\"}')",
        {wav}));
  }
  auto pool = db::open(dir / "quorvel.db");
  ASSERT_TRUE(pool) << pool.error().text();
  settings::Settings s;
  s.local_retention_days = 7;
  // The completed row is six months old, beyond the 7-day retention, but it carries a remote id,
  // so pruning leaves its title, metadata, path and file.
  run_startup_maintenance(*pool, dir.path(), s);
  auto row = db::recordings::get(*pool, "019a-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state.text(), "completed");
  EXPECT_EQ((*row)->title, "Weekly");
  EXPECT_EQ((*row)->metadata_json, "{\"mandant\":\"Huber\"}");
  EXPECT_EQ((*row)->local_path, wav);
  EXPECT_TRUE(fs::exists(wav));
}

// With the recordings table gone, each step logs its own failure and the run goes on. Five
// messages appear in step order and the sweep deletes nothing.
TEST_F(StartupTest, UnreadableTableIsLoggedByEveryStepAndNoFileIsTouched) {
  write_bytes(rec("x.wav"), 5);
  ASSERT_TRUE(pool->execute("DROP TABLE recordings"));
  log.mark();
  run_startup_maintenance(pool, dir_.path(), settings::Settings{});
  EXPECT_TRUE(fs::exists(rec("x.wav")));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"recording.recover_scan_failed", "recording.local_prune_failed",
                                      "recording.tombstone_purge_failed", "recording.orphan_sweep_failed",
                                      "recording.consent_normalize_failed"}));
  EXPECT_EQ(log.named("recording.orphan_sweep_failed")[0]["error"], "Database error: no such table: recordings");
}

TEST_F(StartupTest, WholeMaintenanceRunsInOrderAndPrunesLogs) {
  write_wav(rec("live.wav"), 1, 0, 2000);
  write_bytes(rec("orphan.wav"), 5);
  write_bytes(dir_ / "logs" / "quorvel.log.2020-01-01", 5);
  fs::last_write_time(dir_ / "logs" / "quorvel.log.2020-01-01",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  insert_raw(*pool, {.id = "live", .state = "recording", .local_path = rec("live.wav")});
  insert_raw(*pool, {.id = "old", .state = "completed", .started_at = "2020-01-01T00:00:00+00:00"});
  insert_raw(*pool, {.id = "t", .state = "deleted", .updated_at = "'2020-01-01 00:00:00'"});
  insert_raw(*pool, {.id = "c", .state = "failed", .error_message = "CONSENT_REQUIRED"});
  log.mark();
  // Default settings prune both the old completed row and the 30-day-old log. The sweep logs each
  // removed file before its summary, and log.pruned follows the helper's own logs_pruned.
  run_startup_maintenance(pool, dir_.path(), settings::Settings{});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"recording.recovered", "recording.local_pruned",
                                                      "recording.tombstones_purged", "localfiles.orphan_removed",
                                                      "recording.orphan_files_swept", "localfiles.logs_pruned",
                                                      "log.pruned", "recording.consent_failures_normalized"}));
  EXPECT_EQ(log.named("log.pruned")[0]["removed"], 1);
  EXPECT_EQ(log.named("log.pruned")[0]["target"], "quorvel_desktop_lib");
}

}  // namespace
}  // namespace quorvel

// What the user deleted stays deleted: a delete or a sign-out wipe whose files could not be
// removed says so, and no later start takes those files for recordings; the first start that can
// removes them. Real SQLite files, real WAV bytes, the commands as the page calls them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "commands/auth.h"
#include "commands/library/library.h"
#include "db/pool.h"
#include "db/recordings.h"
#include "localfiles.h"
#include "session_store/memory_backend.h"
#include "settings/settings.h"
#include "startup.h"
#include "support/app_state.h"
#include "support/fake_server.h"
#include "support/local_data.h"
#include "support/wav_bytes.h"
#include "time.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
using db::testing::RemovalRefused;
using testing::FakeServer;

// A second of tone as the recorder writes it.
std::vector<uint8_t> recording_bytes() {
  namespace tw = upload::testwav;
  return tw::wav_bytes({}, tw::pcm16(tw::tones(16000, 16000, {440.0})));
}

struct Folder {
  test::TempDir dir;
  FakeServer server;
  std::shared_ptr<AppState> state =
      testing::make_app_state(dir.path(), server.base_url(), std::make_shared<session_store::MemoryBackend>());
  fs::path recs = dir / "recordings";

  // A stopped recording held for the consent, with its WAV file (and an Ogg copy when asked).
  std::string add(bool with_ogg = false) {
    const std::string id = timeutil::uuid_v7();
    upload::testwav::write_file(recs / (id + ".wav"), recording_bytes());
    if (with_ogg) test::write_file(recs / (id + ".ogg"), "OggS copy");
    EXPECT_TRUE(db::recordings::insert(state->db, id, "Jour fixe", (recs / (id + ".wav")).string(),
                                       timeutil::now_rfc3339(), std::nullopt));
    EXPECT_TRUE(db::recordings::set_state(state->db, id, db::RecordingState::AwaitingConsent));
    return id;
  }
  std::string state_of(const std::string& id) {
    auto r = db::recordings::get(state->db, id);
    EXPECT_TRUE(r);
    return r && *r ? (**r).state.text() : "<none>";
  }
  // A start after the retention period: every row and tombstone made more than 8 days ago.
  void start_days_later() {
    ASSERT_TRUE(
        state->db->execute("UPDATE recordings SET updated_at = datetime('now', '-8 days'), "
                           "started_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-8 days')"));
    settings::Settings s{};
    s.local_retention_days = 7;
    run_startup_maintenance(state->db, dir.path(), s);
  }
};

Result<Json> unit(VoidResult r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

std::string id_of(const fs::path& file) { return file.stem().string(); }

TEST(DeletedRecordings, NeverComeBackAndGoOnceTheFolderLetsThem) {
  using Files = std::vector<fs::path>;
  struct Case {
    const char* name;
    bool refuse;  // the folder refuses every removal while the command runs (and at the first start)
    // Makes what is to be removed; the files it is made of.
    std::function<Files(Folder&)> make;
    std::function<Result<Json>(Folder&, const Files&)> remove;
    const char* answer;  // the error's text, or "" for success
    bool restored;       // the files come back from a backup of the folder before the start
    bool tombstones;     // the removed recordings keep a tombstone while their files are there
  };
  const char* delete_left =
      "Die Aufnahme wurde gelöscht, aber ihre Audiodatei konnte nicht entfernt werden. Sie wird beim nächsten "
      "Start entfernt.";
  const auto one = [](bool with_ogg) {
    return [with_ogg](Folder& f) {
      const std::string id = f.add(with_ogg);
      Files files{f.recs / (id + ".wav")};
      if (with_ogg) files.push_back(f.recs / (id + ".ogg"));
      return files;
    };
  };
  const auto delete_local = [](Folder& f, const Files& files) {
    return unit(commands::library::recording_delete_local(*f.state, id_of(files[0])));
  };
  const Case cases[] = {
      {"a library delete", true, one(true), delete_local, delete_left, false, true},
      {"a delete at the server and here", true, one(false),
       [](Folder& f, const Files& files) {
         auto [access, refresh] = f.server.issue_tokens();
         f.state->access_token.set(access);
         f.state->refresh_token.set(refresh);
         f.server.add_recording({{"id", "srv-1"}});
         EXPECT_TRUE(db::recordings::set_remote_id(f.state->db, id_of(files[0]), "srv-1"));
         auto r = unit(commands::library::recording_delete(*f.state, id_of(files[0]), std::string("srv-1")));
         EXPECT_FALSE(f.server.recording("srv-1"));
         return r;
       },
       delete_left, false, true},
      {"a delete whose file a backup brings back", false, one(false), delete_local, "", true, true},
      {"the sign-out wipe", true,
       [](Folder& f) {
         // Two recordings of the user who signs out, and one of theirs that no row names.
         const std::string a = f.add(true), b = f.add();
         const std::string lost = timeutil::uuid_v7();
         upload::testwav::write_file(f.recs / (lost + ".wav"), recording_bytes());
         return Files{f.recs / (a + ".wav"), f.recs / (a + ".ogg"), f.recs / (b + ".wav"), f.recs / (lost + ".wav")};
       },
       [](Folder& f, const Files&) { return commands::auth::auth_logout_and_wipe(*f.state); },
       "Abgemeldet und lokale Daten gelöscht, aber 4 Audiodatei(en) konnten nicht entfernt werden. Sie werden beim "
       "nächsten Start entfernt.",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    const Files gone = c.make(f);
    // A recording beside a deleted one stays as it is.
    const std::string kept = c.tombstones ? f.add() : "";
    {
      RemovalRefused refused(f.recs);
      if (!refused.refusing()) GTEST_SKIP() << "the folder cannot be made to refuse removals here";
      if (!c.refuse) refused.lift();
      auto answer = c.remove(f, gone);
      if (*c.answer) {
        ASSERT_FALSE(answer) << json::dump(*answer);
        EXPECT_EQ(answer.error().kind(), AppError::Kind::IoError);
        EXPECT_EQ(answer.error().text(), c.answer);
      } else {
        EXPECT_TRUE(answer) << answer.error().display();
      }
      if (c.restored)
        for (const fs::path& p : gone) upload::testwav::write_file(p, recording_bytes());
      for (const fs::path& p : gone) EXPECT_TRUE(fs::exists(p)) << p;
      refused.again();

      // A start long after, while the folder still refuses: nothing is taken in, nothing forgotten.
      f.start_days_later();
      for (const fs::path& p : gone) {
        EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(f.state_of(id_of(p)), c.tombstones ? "deleted" : "<none>") << p;
      }
    }
    // The next start that can removes them; the one after that forgets the tombstones.
    f.start_days_later();
    for (const fs::path& p : gone) {
      EXPECT_FALSE(fs::exists(p)) << p;
      EXPECT_EQ(f.state_of(id_of(p)), c.tombstones ? "deleted" : "<none>") << p;
    }
    f.start_days_later();
    for (const fs::path& p : gone) EXPECT_EQ(f.state_of(id_of(p)), "<none>") << p;
    EXPECT_FALSE(fs::exists(f.dir / localfiles::kWipeLeftovers));
    if (!kept.empty()) {
      EXPECT_EQ(f.state_of(kept), "awaiting_consent");
      EXPECT_TRUE(fs::exists(f.recs / (kept + ".wav")));
    }
  }
}

}  // namespace
}  // namespace quorvel

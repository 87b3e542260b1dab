// Power cuts on a simulated disk that keeps only what was synced: after each step the program
// answered, the cut comes at once, and what the program said it kept is still there; what it did
// not keep (a sync the disk failed) it did not claim. The steps the loop-device test cannot single
// out: a new recording's first folder sync, the header a start repairs before its row says
// "recorded", a sync that fails, the list of a wipe's leftovers.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "audio/wav.h"
#include "commands/auth.h"
#include "db/recordings.h"
#include "session_store/memory_backend.h"
#include "settings/settings.h"
#include "startup.h"
#include "support/app_state.h"
#include "support/crash_files.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/wav_bytes.h"
#include "time.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;
namespace tw = upload::testwav;

constexpr uint32_t kSecond = 32000;  // bytes of one second, mono, 16 bits at 16 kHz

struct Rig {
  test::TempDir dir;
  testing::FakeServer server;
  std::shared_ptr<AppState> state =
      testing::make_app_state(dir.path(), server.base_url(), std::make_shared<session_store::MemoryBackend>());
  fs::path recs = dir / "recordings";
  test::CrashFiles files;
  std::vector<std::string> ids;

  Rig() { fs::create_directories(recs); }
  fs::path wav_of(const std::string& id) const { return recs / (id + ".wav"); }
  // A recording in `state` whose WAV (a second of tone, its header announcing `announced` bytes)
  // is on the disk already.
  std::string add(db::RecordingState state_now, uint32_t announced = kSecond) {
    const std::string id = timeutil::uuid_v7();
    tw::write_file(wav_of(id), tw::wav_bytes({.data_size = announced}, tw::pcm16(tw::tones(16000, 16000, {440.0}))));
    EXPECT_TRUE(
        db::recordings::insert(state->db, id, "Jour fixe", wav_of(id).string(), timeutil::now_rfc3339(), std::nullopt));
    EXPECT_TRUE(db::recordings::set_state(state->db, id, state_now));
    ids.push_back(id);
    return id;
  }
  std::string state_of(const std::string& id) {
    auto r = db::recordings::get(state->db, id);
    EXPECT_TRUE(r);
    return r && *r ? (**r).state.text() : "<none>";
  }
  void start() {
    settings::Settings s{};
    s.local_retention_days = 7;
    run_startup_maintenance(state->db, dir.path(), s, files);
  }
};

uint32_t announced_bytes(const fs::path& wav) {
  std::ifstream f(wav, std::ios::binary);
  unsigned char h[44] = {};
  f.read(reinterpret_cast<char*>(h), 44);
  return uint32_t(h[40]) | uint32_t(h[41]) << 8 | uint32_t(h[42]) << 16 | uint32_t(h[43]) << 24;
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A second of a new recording, its header brought up to date as the recorder does every ten seconds.
std::string record_a_second(Rig& r) {
  auto out = audio::recorder::BufWriter::create(r.recs / "new.wav", r.files);
  if (!out) return out.error().display();
  auto wav = audio::recorder::WavWriter::create(std::move(*out), 1);
  if (!wav) return wav.error();
  const std::vector<int16_t> second = tw::tones(16000, 16000, {440.0});
  if (!wav->write_samples(second.data(), second.size())) return AppError::io_text(errno);
  return wav->update_header() ? "kept" : AppError::io_text(errno);
}

// What a start after the cut finds of a new recording that was answered "kept".
void the_second_is_there(Rig& r) {
  EXPECT_EQ(size_of(r.recs / "new.wav"), 44u + kSecond);
  EXPECT_EQ(announced_bytes(r.recs / "new.wav"), kSecond);
}

const char* kWipeListed =
    "Abgemeldet und lokale Daten gelöscht, aber 2 Audiodatei(en) konnten nicht entfernt werden. Sie werden beim "
    "nächsten Start entfernt.";

// A sign-out wipe while the folder refuses to remove both recordings (made immutable, say).
std::string wipe_refused(Rig& r) {
  r.add(db::RecordingState::AwaitingConsent);
  r.add(db::RecordingState::Completed);
  for (const std::string& id : r.ids) r.files.refuse_removal(r.wav_of(id), EPERM);
  auto answer = commands::auth::auth_logout_and_wipe(*r.state, r.files);
  for (const std::string& id : r.ids) r.files.refuse_removal(r.wav_of(id), 0);
  return answer ? "wiped" : answer.error().text();
}

// The start after the cut, with the folder letting removals again: no recording of the wipe is taken
// in for whoever signs in next, and its files go.
void nothing_of_the_wipe_comes_back(Rig& r) {
  r.start();
  for (const std::string& id : r.ids) {
    EXPECT_TRUE(r.state_of(id) == "<none>" || r.state_of(id) == "deleted") << r.state_of(id);
    EXPECT_FALSE(fs::exists(r.wav_of(id))) << id;
  }
}

TEST(SimulatedPowerCut, WhatTheProgramAnsweredIsOnTheDiskRightAfter) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> before;  // how the disk behaves
    std::function<std::string(Rig&)> act;
    std::string answer;
    std::function<void(Rig&)> after;  // once the power is back
  } cases[] = {
      {"a new recording's file: its data and its name in the folder", [](Rig&) {}, record_a_second, "kept",
       the_second_is_there},
      {"a disk that fails a sync (EIO): a failed write, not a kept one", [](Rig& r) { r.files.fail_syncs(EIO); },
       record_a_second, AppError::io_text(EIO), [](Rig&) {}},
      {"a file system without syncs (EINVAL): the recording goes on", [](Rig& r) { r.files.fail_syncs(EINVAL); },
       record_a_second, "kept", [](Rig&) {}},
      {"the header a start repairs before its row says \"recorded\"", [](Rig&) {},
       [](Rig& r) -> std::string {
         const std::string id = r.add(db::RecordingState::Recording, 0);
         auto row = db::recordings::get(r.state->db, id);
         if (!row || !*row) return std::string("no row");
         return recover_recording(r.state->db, **row, r.files).outcome == Recovery::Recorded ? "recorded" : "other";
       },
       "recorded",
       [](Rig& r) {
         EXPECT_EQ(r.state_of(r.ids[0]), "recorded");
         EXPECT_EQ(announced_bytes(r.wav_of(r.ids[0])), kSecond);
       }},
      {"the list of what a wipe could not remove", [](Rig&) {}, wipe_refused, kWipeListed,
       nothing_of_the_wipe_comes_back},
      {"a wipe whose list cannot be written keeps the rows' tombstones",
       [](Rig& r) { r.files.refuse_creation(r.dir / "recordings.wiped.new", EIO); }, wipe_refused,
       "Abgemeldet und lokale Daten gelöscht, aber 2 Audiodatei(en) konnten nicht entfernt werden.",
       nothing_of_the_wipe_comes_back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.before(r);
    EXPECT_EQ(c.act(r), c.answer);
    r.files.crash();
    r.files.fail_syncs(0);
    c.after(r);
  }
}

// A list of a wipe's leftovers that names nothing was cut short: what it was to name is unknown, so
// the start takes no file in, as for a list it cannot read.
TEST(SimulatedPowerCut, AListOfLeftoversCutShortTakesNothingIn) {
  Rig r;
  tw::write_file(r.recs / (timeutil::uuid_v7() + ".wav"),
                 tw::wav_bytes({}, tw::pcm16(tw::tones(16000, 16000, {440.0}))));
  std::ofstream(r.dir / "recordings.wiped").flush();
  r.start();
  auto listed = db::recordings::list_local_paths(r.state->db);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace quorvel

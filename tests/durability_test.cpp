// Power cuts, as a disk sees them: the data folder lies on an ext4 file system in an image file
// behind a loop device, and a copy of the image file taken while the program runs holds exactly
// what the file system had handed to the device by then. What sits only in the page cache is not
// in the copy, as it would not be on a disk that lost its power. The copy is checked, mounted and
// started on, as a user would after the cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "json.h"
#include "settings/store.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string output;
};

Ran run(const std::string& cmd) {
  Ran r;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// A mounted ext4 file system in an image file. Empty `why_not` when it is up.
class Mounted {
 public:
  Mounted(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    Ran dev = run("losetup --find --show " + image.string());
    if (dev.status != 0) {
      why_not = "losetup: " + dev.output;
      return;
    }
    device_ = dev.output.substr(0, dev.output.find('\n'));
    if (Ran m = run("mount -t ext4 " + device_ + " " + at.string()); m.status != 0) {
      why_not = "mount: " + m.output;
      return;
    }
    mounted_ = true;
  }
  ~Mounted() {
    if (mounted_ && run("umount " + at_.string()).status != 0) run("umount -l " + at_.string());
    if (!device_.empty()) run("losetup -d " + device_);
  }
  std::string why_not;

 private:
  fs::path at_;
  std::string device_;
  bool mounted_ = false;
};

// The image file as the device holds it now. The loop device writes into the image file, so what
// reached the device is what the image file holds; its all-zero stretches stay holes in the copy.
bool copy_image(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20), zero(buf.size());
  off_t at = 0;
  while (ok) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), at);
    if (n <= 0) {
      ok = n == 0 && ::ftruncate(out, at) == 0;
      break;
    }
    if (std::memcmp(buf.data(), zero.data(), size_t(n)) != 0) ok = ::pwrite(out, buf.data(), size_t(n), at) == n;
    at += n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// The data folder on its own small disk, and the copies of that disk taken at chosen moments.
class Disk {
 public:
  Disk() {
    if (::geteuid() != 0) {
      why_not = "loop devices need root";
      return;
    }
    image_ = dir_ / "disk.img";
    if (Ran m = run("truncate -s 64M " + image_.string() + " && mkfs.ext4 -q -F -b 4096 " + image_.string());
        m.status != 0) {
      why_not = "mkfs.ext4: " + m.output;
      return;
    }
    live_ = std::make_unique<Mounted>(image_, dir_ / "live");
    why_not = live_->why_not;
  }
  fs::path data() const { return dir_ / "live" / "d"; }

  // The power is cut now: the disk's state goes into a copy of its own.
  void cut(const std::string& name) { EXPECT_TRUE(copy_image(image_, dir_ / (name + ".img"))) << name; }

  // The disk of a cut, after the file system check of the next boot, mounted; its data folder.
  fs::path boot(const std::string& name) {
    const fs::path img = dir_ / (name + ".img");
    // 0: clean, 1: errors corrected (a journal replayed); more is a damaged file system.
    Ran fsck = run("e2fsck -fy " + img.string());
    EXPECT_LE(WEXITSTATUS(fsck.status), 1) << fsck.output;
    auto& m = booted_.emplace_back(std::make_unique<Mounted>(img, dir_ / (name + "-mnt")));
    EXPECT_EQ(m->why_not, "");
    return dir_ / (name + "-mnt") / "d";
  }

  std::string why_not;

 private:
  TempDir dir_;
  fs::path image_;
  std::unique_ptr<Mounted> live_;
  std::vector<std::unique_ptr<Mounted>> booted_;  // unmounted before the live one and the folder
};

#define SKIP_WITHOUT_LOOP_DEVICES(disk) \
  if (!(disk).why_not.empty()) GTEST_SKIP() << "no ext4 image on a loop device: " << (disk).why_not

HarnessProcess::Options on(const fs::path& data, bool hold_uploads) {
  return {.data_dir = data,
          .audio = "fake",
          .ca_file = quorvel::testing::test_pki().ca_pem.string(),
          .hold_uploads = hold_uploads};
}

std::string record(HarnessProcess& h) {
  Json started = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false,"title":"Jour fixe"})"));
  EXPECT_TRUE(started.contains("ok")) << started.dump() << h.stderr_text();
  EXPECT_TRUE(h.call_until("recording_current", [](const Json& c) {
    return c.contains("ok") && c["ok"].is_object() && c["ok"]["elapsedSeconds"] >= 2;
  }));
  Json stopped = h.call("recording_stop");
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
  return started["ok"].value("recordingId", "");
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The WAV header's data size.
uint32_t wav_data_size(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  unsigned char h[44] = {};
  f.read(reinterpret_cast<char*>(h), 44);
  return uint32_t(h[40]) | uint32_t(h[41]) << 8 | uint32_t(h[42]) << 16 | uint32_t(h[43]) << 24;
}

const auto kAfter = std::chrono::seconds(1);

TEST(PowerCut, ARecordingLosesAtMostItsLastSecondsAndNothingOnceStoppedOrConsented) {
  Disk disk;
  SKIP_WITHOUT_LOOP_DEVICES(disk);
  std::string id;
  Json stored_row;
  uint32_t first_update = 0;
  {
    HarnessProcess h(on(disk.data(), true));
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    ASSERT_TRUE(h.call("settings_update", {{"updates", {{"localRetentionDays", 45}}}}).contains("ok"));
    Json started = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false,"title":"Jour fixe"})"));
    ASSERT_TRUE(started.contains("ok")) << started.dump() << h.stderr_text();
    id = started["ok"].value("recordingId", "");
    const fs::path live_wav = disk.data() / "recordings" / (id + ".wav");
    // The first periodic header update, about ten seconds in.
    ASSERT_TRUE(eventually([&] { return (first_update = wav_data_size(live_wav)) > 0; }, std::chrono::seconds(60),
                           std::chrono::milliseconds(20)));
    // The header can be read before its sync has ended; the writer makes the next update only after
    // it, so once the next one shows, the first is on the disk however slow the machine is.
    ASSERT_TRUE(eventually([&] { return wav_data_size(live_wav) > first_update; }, std::chrono::seconds(60),
                           std::chrono::milliseconds(20)));
    std::this_thread::sleep_for(kAfter);
    disk.cut("while-recording");
    ASSERT_TRUE(h.call("recording_stop").contains("ok"));
    stored_row = h.call("recording_get", {{"id", id}})["ok"];
    std::this_thread::sleep_for(kAfter);
    disk.cut("after-stop");
    Json consent = Json::parse(R"({"status":"confirmed","method":"verbal"})");
    ASSERT_TRUE(h.call("recording_confirm_consent", {{"id", id}, {"consent", consent}}).contains("ok"));
    std::this_thread::sleep_for(kAfter);
    disk.cut("after-consent");
  }
  const int64_t audio = stored_row.value("audioSizeBytes", int64_t(0));
  ASSERT_GE(first_update, 9u * 32000) << "mono, 16 bits at 16 kHz";
  ASSERT_GT(audio, int64_t(first_update)) << stored_row.dump();

  struct Case {
    const char* cut;
    int64_t audio;  // at least, in the file and its header
    bool stopped, consented;
  } cases[] = {
      {"while-recording", first_update, false, false},
      {"after-stop", audio, true, false},
      {"after-consent", audio, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    const fs::path data = disk.boot(c.cut);
    const fs::path wav = data / "recordings" / (id + ".wav");
    EXPECT_GE(size_of(wav), uintmax_t(44 + c.audio));
    EXPECT_GE(wav_data_size(wav), uint32_t(c.audio));
    if (c.stopped) {
      EXPECT_EQ(size_of(wav), uintmax_t(44 + audio));
    }
    HarnessProcess h(on(data, true));
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    Json row = h.call("recording_get", {{"id", id}});
    ASSERT_TRUE(row.contains("ok")) << row.dump();
    EXPECT_EQ(row["ok"]["title"], "Jour fixe");
    if (c.stopped) {
      EXPECT_EQ(row["ok"]["audioSizeBytes"], audio);
      EXPECT_EQ(row["ok"]["state"], c.consented ? "recorded" : stored_row["state"]);
    } else {
      EXPECT_NE(row["ok"]["state"], "deleted");
    }
    const std::string meta = row["ok"]["metadataJson"].is_string() ? row["ok"]["metadataJson"].get<std::string>() : "";
    EXPECT_EQ(meta.find("\"confirmed\"") != std::string::npos, c.consented) << meta;
    EXPECT_EQ(h.call("settings_get_all")["ok"]["localRetentionDays"], 45);
  }
}

TEST(PowerCut, AfterAnUploadTheLocalFileIsGoneOnlyWhenItsRowSaysSo) {
  Disk disk;
  SKIP_WITHOUT_LOOP_DEVICES(disk);
  quorvel::testing::FakeServer server;
  {
    // The worker keeps the address and the setting of its start.
    auto pool = db::open(disk.data() / "quorvel.db");
    ASSERT_TRUE(pool) << pool.error().display();
    settings::SettingsUpdate u;
    u.api_base_url = server.base_url();
    u.auto_delete_local_after_upload = true;
    ASSERT_TRUE(settings::SettingsStore(*pool).update(u));
  }
  std::string id;
  {
    HarnessProcess h(on(disk.data(), false));
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    ASSERT_TRUE(h.call("auth_request_magic_link", {{"email", "anna@example.test"}}).contains("ok"));
    ASSERT_TRUE(h.call("auth_verify_magic_link", {{"token", server.magic_token_for("anna@example.test").value_or("")}})
                    .contains("ok"));
    id = record(h);
    Json consent = Json::parse(R"({"status":"confirmed","method":"verbal"})");
    ASSERT_TRUE(h.call("recording_confirm_consent", {{"id", id}, {"consent", consent}}).contains("ok"));
    for (;;) {
      auto e = h.wait_event("recording:processed", std::chrono::seconds(60));
      ASSERT_TRUE(e) << h.stderr_text();
      if ((*e)["payload"] == id) break;
    }
    ASSERT_FALSE(fs::exists(disk.data() / "recordings" / (id + ".wav")));
    std::this_thread::sleep_for(kAfter);
    disk.cut("after-upload");
  }
  const fs::path data = disk.boot("after-upload");
  const bool file_kept = fs::exists(data / "recordings" / (id + ".wav"));
  HarnessProcess h(on(data, true));
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  Json row = h.call("recording_get", {{"id", id}});
  ASSERT_TRUE(row.contains("ok")) << row.dump();
  // The row's end reached the disk before the removal did, and both before the cut.
  EXPECT_EQ(row["ok"]["state"], "completed");
  EXPECT_FALSE(file_kept);
}

// A wipe whose removals the folder refused (immutable files) lists what it left; a cut at once
// after it keeps that list, so the next start removes those files and takes none of them in for
// whoever signs in next.
TEST(PowerCut, RightAfterAWipeThatLeftFilesTheNextStartTakesNoneOfThemIn) {
  Disk disk;
  SKIP_WITHOUT_LOOP_DEVICES(disk);
  std::vector<fs::path> left;
  {
    HarnessProcess h(on(disk.data(), true));
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    for (int i = 0; i < 2; ++i) left.push_back(disk.data() / "recordings" / (record(h) + ".wav"));
    for (const fs::path& p : left) ASSERT_EQ(run("chattr +i " + p.string()).status, 0) << p;
    Json wiped = h.call("auth_logout_and_wipe");
    EXPECT_NE(wiped.dump().find("Sie werden beim nächsten Start entfernt."), std::string::npos) << wiped.dump();
    disk.cut("after-wipe");
    for (const fs::path& p : left) (void)run("chattr -i " + p.string());
  }
  const fs::path data = disk.boot("after-wipe");
  for (const fs::path& p : left) (void)run("chattr -i " + (data / "recordings" / p.filename()).string());
  HarnessProcess h(on(data, true));
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  for (const fs::path& p : left) {
    Json row = h.call("recording_get", {{"id", p.stem().string()}});
    EXPECT_FALSE(row.contains("ok") && row["ok"].is_object() && row["ok"]["state"] != "deleted") << row.dump();
    EXPECT_FALSE(fs::exists(data / "recordings" / p.filename())) << p;
  }
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// The program ends without any clean-up, but the database file itself holds every commit: the
// write-ahead log beside it is not needed to read them back.
TEST(NormalEnd, AfterAQuitTheDatabaseFileAloneHoldsTheSettingsAndTheRecordings) {
  TempDir dir;
  std::string id;
  {
    HarnessProcess h(on(dir / "d", true));
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    ASSERT_TRUE(h.call("settings_update", {{"updates", {{"localRetentionDays", 45}}}}).contains("ok"));
    id = record(h);
    EXPECT_EQ(WEXITSTATUS(h.finish()), 0);
  }
  fs::create_directories(dir / "alone");
  fs::copy_file(dir / "d" / "quorvel.db", dir / "alone" / "quorvel.db");
  auto pool = db::Pool::create(dir / "alone" / "quorvel.db");
  auto setting = pool->fetch_all("SELECT value FROM settings WHERE key = 'local_retention_days'");
  ASSERT_TRUE(setting) << setting.error().display();
  ASSERT_EQ(setting->size(), 1u);
  EXPECT_EQ(setting->front().at(0).s, "45");
  auto row = pool->fetch_all("SELECT state FROM recordings WHERE id = ?1", {id});
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->size(), 1u);
}

}  // namespace
}  // namespace quorvel::test

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "recorder.h"
#include "support/eventually.h"
#include "support/faulty_files.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "wav.h"

namespace quorvel::audio::recorder {
namespace {
using test::eventually;
using test::ManualClock;
using test::read_file;
using test::TempDir;

uint32_t u32(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
std::vector<int16_t> samples_of(const std::string& b) {
  std::vector<int16_t> s((b.size() - 44) / 2);
  std::memcpy(s.data(), b.data() + 44, s.size() * 2);
  return s;
}

TEST(WavHeader, MonoAndStereo) {
  uint8_t h[44];
  wav_header(h, 1, 320000);
  const std::string mono(reinterpret_cast<char*>(h), 44);
  EXPECT_EQ(mono, std::string("RIFF\x24\xe2\x04\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
                              "\x00\x7d\x00\x00\x02\x00\x10\x00"
                              "data\x00\xe2\x04\x00",
                              44));
  wav_header(h, 2, 640000);
  const std::string st(reinterpret_cast<char*>(h), 44);
  EXPECT_EQ(u32(st, 4), 640036u);
  EXPECT_EQ(st.substr(22, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(u32(st, 28), 64000u);
  EXPECT_EQ(st.substr(32, 2), std::string("\x04\x00", 2));
  EXPECT_EQ(u32(st, 40), 640000u);
}

// Files whose data syncs (and, when asked, writes too) wait until the test lets them through, as
// on a disk that a large copy beside the recording keeps busy.
class HeldSyncs final : public platform::FileSystem {
 public:
  explicit HeldSyncs(bool writes = false) : writes_(writes) {}
  // Syncs or writes begun so far, those still waiting included.
  int begun() {
    std::lock_guard lk(mu_);
    return begun_;
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::unique_ptr<platform::WritableFile> create_at(int dir, const std::filesystem::path& name, platform::Create how,
                                                    unsigned perms) override {
    auto real = platform::system_files().create_at(dir, name, how, perms);
    if (!real) return real;
    return std::make_unique<File>(std::move(real), *this);
  }
  std::unique_ptr<platform::ReadableFile> open(const std::filesystem::path& path) override {
    return platform::system_files().open(path);
  }

 private:
  class File final : public platform::WritableFile {
   public:
    File(std::unique_ptr<platform::WritableFile> real, HeldSyncs& gate) : real_(std::move(real)), gate_(gate) {}
    size_t write(const void* data, size_t n) override {
      if (gate_.writes_) gate_.pass();
      return real_->write(data, n);
    }
    bool write_at(uint64_t offset, const void* data, size_t n) override { return real_->write_at(offset, data, n); }
    bool linked() override { return real_->linked(); }
    bool set_mode(unsigned perms) override { return real_->set_mode(perms); }
    bool sync() override { return real_->sync(); }
    bool sync_data() override {
      if (!gate_.writes_) gate_.pass();
      return real_->sync_data();
    }

   private:
    std::unique_ptr<platform::WritableFile> real_;
    HeldSyncs& gate_;
  };
  void pass() {
    std::unique_lock lk(mu_);
    ++begun_;
    cv_.wait(lk, [&] { return open_; });
  }
  const bool writes_;
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;
  bool open_ = false;
};

struct WriterRun;

// On every way out of a test, so the writer can end.
struct Release {
  HeldSyncs& held;
  WriterRun& w;
  ~Release();
};

struct WriterRun {
  TempDir dir;
  ManualClock clock;
  test::FaultyFiles files;
  platform::FileSystem* use = &files;
  std::shared_ptr<ChunkInbox> inbox = std::make_shared<ChunkInbox>();
  std::optional<MicSender> mic{inbox};
  std::optional<SysSender> sys;
  Counter samples = std::make_shared<std::atomic<uint64_t>>(0);
  Counter sound = std::make_shared<std::atomic<uint64_t>>(0);
  std::future<WriterEnd> result;

  void start(bool stereo, uint32_t rate, uint64_t max_data = WavWriter::kMaxDataBytes) {
    if (stereo) sys.emplace(inbox);
    WriterInputs in{dir / "r.wav", clock.now_steady(), inbox, samples, sound, stereo, rate, 1, &clock, max_data};
    in.files = use;
    result = std::async(std::launch::async, [in] { return writer_task(in); });
  }
  void mic_chunk(SampleChunk c) { ASSERT_EQ(inbox->offer_mic(std::move(c)), ChunkInbox::Offer::Sent); }
  void sys_chunk(SampleChunk c) {
    ASSERT_EQ(inbox->offer_sys(std::move(c)), ChunkInbox::Offer::Sent);
    ASSERT_TRUE(eventually([&] { return inbox->sys_queued() == 0; }));
  }
  // The writer has written `n` samples (its header check for them follows on its own thread).
  bool wrote(uint64_t n) {
    return eventually([&] { return samples->load() >= n; });
  }
  // The header describes `bytes` of audio.
  bool described(uint32_t bytes) {
    return eventually([&] { return u32(read_file(dir / "r.wav"), 40) == bytes; });
  }
  WriterEnd finish() {
    inbox->send_mic_end();
    return result.get();
  }
  // The result once the writer ended by itself; none (and the writer ended) when it went on.
  std::optional<WriterEnd> by_itself() {
    if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return result.get();
    finish();
    return std::nullopt;
  }
};

Release::~Release() {
  held.release();
  if (w.result.valid()) w.inbox->send_mic_end();
}

TEST(WriterTask, PairsMicrophoneLeftWithSystemAudioRightThenSilence) {
  WriterRun w;
  w.start(true, 16000);
  w.sys_chunk({7, 8, 9});
  w.mic_chunk({1, 2, 3, 4});  // 16 kHz: delayed by one, so 1, 2, 3
  w.mic_chunk({5});
  auto r = w.finish();
  ASSERT_FALSE(r.ended) << r.ended->error;
  EXPECT_EQ(r.samples, 8u);
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(u32(b, 40), 16u);
  EXPECT_EQ(b[22], 2);
  EXPECT_EQ(samples_of(b), (std::vector<int16_t>{1, 7, 2, 8, 3, 9, 4, 0}));
  EXPECT_EQ(w.samples->load(), 8u);
}

// A source whose first audio comes late comes all at once: the microphone at the start, a
// loopback after each move. What the loopback gathered beyond the next microphone chunk lies in
// time the file already holds, so it is left out and the channels stay in step.
TEST(WriterTask, SystemAudioIsAlignedWhenASourceBegins) {
  WriterRun w;
  w.start(true, 16000);
  w.sys_chunk(SampleChunk(8000, 1));
  w.sys_chunk({7, 8, 9});
  w.mic_chunk({1, 2, 3});  // 16 kHz: delayed by one, so 1, 2
  ASSERT_EQ(w.inbox->offer_sys_start(), ChunkInbox::Offer::Sent);
  w.sys_chunk(SampleChunk(8000, 2));
  w.sys_chunk({5, 6});
  w.mic_chunk({10, 11});  // 3, 10; the first stream's 9 was left out with the gathered 2s
  auto r = w.finish();
  ASSERT_FALSE(r.ended) << r.ended->error;
  EXPECT_EQ(samples_of(read_file(w.dir / "r.wav")), (std::vector<int16_t>{1, 7, 2, 8, 3, 5, 10, 6}));
}

TEST(WriterTask, BacklogKeepsTheNewestTenSeconds) {
  WriterRun w;
  w.start(true, 16000);
  w.sys_chunk(SampleChunk(159000, 1));
  w.sys_chunk(SampleChunk(2000, 2));  // 1,000 oldest dropped
  w.mic_chunk(SampleChunk(160002, 5));
  auto r = w.finish();
  ASSERT_FALSE(r.ended);
  auto s = samples_of(read_file(w.dir / "r.wav"));
  ASSERT_EQ(s.size(), 2u * 160001);
  size_t ones = 0, twos = 0;
  for (size_t i = 1; i < s.size(); i += 2) (s[i] == 1 ? ones : s[i] == 2 ? twos : ones) += s[i] != 0;
  EXPECT_EQ(ones, 158000u);
  EXPECT_EQ(twos, 2000u);
  EXPECT_EQ(s.back(), 0);  // backlog exhausted: silence
}

TEST(WriterTask, HeaderIsBroughtUpToDateEveryTenSecondsWhileRunning) {
  WriterRun w;
  w.start(false, 16000);
  // 16 kHz: the resampler holds the newest sample back.
  w.mic_chunk(SampleChunk(5001, 300));  // more than the 8 KiB buffer
  ASSERT_TRUE(w.wrote(5000));
  EXPECT_EQ(u32(read_file(w.dir / "r.wav"), 40), 0u);
  w.clock.advance(std::chrono::milliseconds(9999));
  w.mic_chunk(SampleChunk(100, 300));
  ASSERT_TRUE(w.wrote(5100));
  EXPECT_EQ(u32(read_file(w.dir / "r.wav"), 40), 0u);
  // An update at 9.999 s would have moved the ten-second mark, and this one would not come.
  w.clock.advance(std::chrono::milliseconds(1));  // 10 s
  w.mic_chunk(SampleChunk(100, 300));
  ASSERT_TRUE(w.described(2u * 5200));
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(u32(b, 40), 2u * 5200);  // what a crash now would leave described
  EXPECT_EQ(u32(b, 4), 36u + 2 * 5200);
  EXPECT_EQ(b.size(), 44u + 2 * 5200);
  EXPECT_EQ(w.sound->load(), 0u);  // window of 16,000 not yet full
  w.mic_chunk(SampleChunk(16000, 300));
  auto r = w.finish();
  ASSERT_FALSE(r.ended);
  EXPECT_EQ(w.sound->load(), 1325u);  // the audio's own time at that sound (21,200 samples), not the clock's
  EXPECT_EQ(u32(read_file(w.dir / "r.wav"), 40), 2u * 21200);
}

// What a header update counts and what the stop finished reaches the disk; a sync that fails ends
// the recording as a failed write does.
TEST(WriterTask, EachHeaderUpdateAndTheEndSyncTheFile) {
  struct Case {
    int fail;  // the sync error, 0 for none
    const char* error;
  } cases[] = {{0, ""}, {EIO, "flush: Input/output error (os error 5)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    WriterRun w;
    auto syncs = w.files.syncs(w.dir / "r.wav");
    syncs->fail_with(c.fail);
    w.start(false, 16000);
    w.mic_chunk(SampleChunk(5001, 300));
    ASSERT_TRUE(w.wrote(5000));
    EXPECT_EQ(syncs->count(), 0);
    w.clock.advance(std::chrono::seconds(10));
    w.mic_chunk(SampleChunk(100, 300));
    ASSERT_TRUE(w.described(2u * 5100));
    EXPECT_TRUE(eventually([&] { return syncs->count() >= 1; }));
    if (c.fail) {
      w.mic_chunk(SampleChunk(100, 300));  // the capture goes on
      auto r = w.by_itself();
      ASSERT_TRUE(r && r->ended) << "the writer went on after its sync failed";
      EXPECT_EQ(r->ended->reason, EndReason::WriteFailed);
      EXPECT_EQ(r->ended->error, c.error);
      continue;
    }
    EXPECT_EQ(syncs->count(), 1);
    auto r = w.finish();
    ASSERT_FALSE(r.ended);
    EXPECT_EQ(syncs->count(), 2);
  }
}

// However long a sync takes, the writer empties the inbox on and the file keeps every sample: one
// sync runs at a time, the next follows once it is done, and the stop waits for the last.
TEST(WriterTask, ASyncThatHangsHoldsUpNoAudio) {
  WriterRun w;
  HeldSyncs held;
  w.use = &held;
  Release release{held, w};
  w.start(false, 16000);
  std::vector<int16_t> sent;
  auto send = [&](size_t n, int16_t v) {
    sent.insert(sent.end(), n, v);
    return w.inbox->offer_mic(SampleChunk(n, v)) == ChunkInbox::Offer::Sent;
  };
  // 16 kHz: the resampler holds the newest sample back.
  ASSERT_TRUE(send(5001, 1));
  ASSERT_TRUE(w.wrote(5000));
  w.clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(send(320, 2));
  ASSERT_TRUE(eventually([&] { return held.begun() == 1; }));
  // 30 s of 20 ms buffers while that sync hangs, six times what the inbox holds; two more header
  // updates come due meanwhile.
  for (int i = 0; i < 1500; ++i) {
    w.clock.advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(send(320, int16_t(3 + i))) << "buffer " << i << " dropped";
    if (i % 100 == 99) {
      ASSERT_TRUE(w.wrote(sent.size() - 1)) << "the writer waits for the sync";
    }
  }
  EXPECT_EQ(held.begun(), 1);
  held.release();
  // The capture goes on until the due sync has begun, after the one that hung.
  bool dropped = false;
  ASSERT_TRUE(eventually(
      [&] {
        dropped = dropped || !send(320, 0);
        return held.begun() == 2;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "the due sync never came";
  EXPECT_FALSE(dropped);
  auto r = w.finish();
  ASSERT_FALSE(r.ended) << r.ended->error;
  sent.pop_back();
  EXPECT_EQ(r.samples, sent.size());
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(u32(b, 40), 2 * sent.size());
  EXPECT_TRUE(samples_of(b) == sent) << "the file lost audio";
  EXPECT_EQ(held.begun(), 3);  // the stop's own
}

// Where even the writes wait longer than the inbox holds, audio cannot be kept: the recording ends
// as a failed write at the gap rather than jump over it.
TEST(WriterTask, AudioWithoutRoomInTheInboxEndsTheRecordingAsAFailedWrite) {
  WriterRun w;
  HeldSyncs held(true);
  w.use = &held;
  Release release{held, w};
  w.start(false, 16000);
  // More than the 8 KiB buffer: the writer waits in its first write.
  ASSERT_EQ(w.inbox->offer_mic(SampleChunk(5001, 1)), ChunkInbox::Offer::Sent);
  ASSERT_TRUE(eventually([&] { return held.begun() >= 1; }));
  uint64_t kept = 5000;
  while (w.inbox->offer_mic(SampleChunk(320, 2)) == ChunkInbox::Offer::Sent) {
    kept += 320;
    ASSERT_LT(kept, 5000u + 320 * 1000) << "the inbox has no bound";
  }
  held.release();
  auto r = w.by_itself();
  ASSERT_TRUE(r && r->ended) << "the recording jumped over the audio it lost";
  EXPECT_EQ(r->ended->reason, EndReason::WriteFailed);
  EXPECT_EQ(r->ended->error, "the writer did not keep up: microphone audio was dropped");
  EXPECT_EQ(r->samples, kept);
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(u32(b, 40), 2 * kept);
  EXPECT_EQ(b.size(), 44 + 2 * kept);
}

TEST(WriterTask, StopsGrowingAtTheSizeLimitWithATrueHeader) {
  WriterRun w;
  w.start(true, 16000, 103);  // 25 whole stereo frames
  w.mic_chunk(SampleChunk(200, 1));
  auto ended = w.by_itself();  // nothing more fits
  ASSERT_TRUE(ended) << "the writer went on at its size limit";
  auto r = *ended;
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.ended->reason, EndReason::SizeLimit);
  EXPECT_EQ(r.samples, 50u);
  EXPECT_EQ(w.samples->load(), 50u);
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(b.size(), 144u);
  EXPECT_EQ(u32(b, 40), 100u);
}

TEST(WriterTask, AFileDeletedWhileWrittenEndsItAtTheNextHeaderUpdateOrAtTheEnd) {
  for (const bool at_end : {false, true}) {
    SCOPED_TRACE(at_end ? "deleted before the end" : "deleted before a header update");
    WriterRun w;
    w.start(false, 16000);
    w.mic_chunk(SampleChunk(5001, 3));
    ASSERT_TRUE(w.wrote(5000));
    std::filesystem::remove(w.dir / "r.wav");
    std::optional<WriterEnd> r;
    if (at_end) {
      r = w.finish();
    } else {
      w.clock.advance(std::chrono::seconds(10));
      w.mic_chunk(SampleChunk(100, 3));
      r = w.by_itself();
    }
    ASSERT_TRUE(r && r->ended) << "the writer wrote on into a file nobody can open";
    EXPECT_EQ(r->ended->reason, EndReason::FileLost);
    EXPECT_EQ(r->ended->error, "file deleted while recording: " + (w.dir / "r.wav").string());
  }
}

TEST(WriterTask, AFullDiskEndsItAndTheFileKeepsWhatReachedItUnderATrueHeader) {
  WriterRun w;
  w.files.disk(w.dir.path())->set_left(44 + 10000);
  w.start(false, 16000);
  w.mic_chunk(SampleChunk(20001, 7));
  auto r = w.result.get();  // ends by itself
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.ended->error, "write_sample: No space left on device (os error 28)");
  EXPECT_EQ(r.ended->reason, EndReason::DiskFull);
  const auto b = read_file(w.dir / "r.wav");
  EXPECT_EQ(b.size(), 44u + 10000);
  EXPECT_EQ(u32(b, 40), 10000u);
  EXPECT_EQ(u32(b, 4), 36u + 10000);
  EXPECT_EQ(w.samples->load(), 5000u);  // what the file holds, not what was handed to its buffer
}

TEST(WriterTask, FailuresAreIoErrorsWithTheSystemText) {
  {
    WriterRun w;
    w.files.fail_writes(w.dir / "r.wav", ENOSPC);
    w.start(false, 16000);
    w.mic_chunk(SampleChunk(20000, 1));
    auto r = w.finish();
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.ended->reason, EndReason::DiskFull);
    EXPECT_EQ(r.ended->error, "write_sample: No space left on device (os error 28)");
    // The capture side now finds the channel closed.
    EXPECT_EQ(w.inbox->offer_mic({1}), ChunkInbox::Offer::Closed);
  }
  {
    WriterRun w;
    auto in = WriterInputs{w.dir / "missing" / "r.wav", {}, w.inbox, w.samples, w.sound, false, 16000, 1, &w.clock};
    auto r = writer_task(in);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.ended->reason, EndReason::WriteFailed);
    EXPECT_EQ(r.ended->error, "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace quorvel::audio::recorder

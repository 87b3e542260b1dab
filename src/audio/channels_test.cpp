// The writer's inbox hands over what has gathered in arrival order, and a stop still gets every
// chunk that was queued before the end-of-stream marker into the file.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "channels.h"
#include "recorder.h"
#include "support/local_data.h"
#include "support/temp_dir.h"

namespace quorvel::audio::recorder {
namespace {

std::vector<int16_t> samples_of(const std::string& b) {
  std::vector<int16_t> s((b.size() - 44) / 2);
  std::memcpy(s.data(), b.data() + 44, s.size() * 2);
  return s;
}

TEST(ChunkInbox, HandsOverBothSidesInArrivalOrderEachBoundedOnItsOwn) {
  auto in = std::make_shared<ChunkInbox>();
  std::optional<MicSender> mic{in};
  SysSender sys{in};
  ASSERT_EQ(in->offer_sys({1}), ChunkInbox::Offer::Sent);
  ASSERT_EQ(in->offer_mic({2}), ChunkInbox::Offer::Sent);
  ASSERT_EQ(in->offer_sys({3}), ChunkInbox::Offer::Sent);
  ASSERT_TRUE(in->send_mic_end());
  ChunkInbox::Batch b;
  in->recv(b);
  std::vector<std::pair<ChunkInbox::Msg::Kind, SampleChunk>> got;
  for (auto& m : b) got.emplace_back(m.kind, m.chunk);
  using K = ChunkInbox::Msg;
  EXPECT_EQ(got, (decltype(got){{K::Sys, {1}}, {K::Mic, {2}}, {K::Sys, {3}}, {K::MicEnd, {}}}));
  EXPECT_EQ(in->mic_queued() + in->sys_queued(), 0u);

  // A full microphone side refuses more without touching the system side.
  for (size_t i = 0; i < ChunkInbox::kCapacity; ++i) ASSERT_EQ(in->offer_mic({}), ChunkInbox::Offer::Sent);
  EXPECT_EQ(in->offer_mic({}), ChunkInbox::Offer::Full);
  EXPECT_EQ(in->offer_mic_end(), ChunkInbox::Offer::Full);
  EXPECT_EQ(in->offer_sys({4}), ChunkInbox::Offer::Sent);

  // With the last microphone sender gone the batch ends with the marker, after what was queued.
  mic.reset();
  in->recv(b);
  ASSERT_EQ(b.size(), ChunkInbox::kCapacity + 2);
  EXPECT_EQ(b[ChunkInbox::kCapacity].kind, K::Sys);
  EXPECT_EQ(b.back().kind, K::MicEnd);
}

// A callback's buffer goes to the writer and a used one comes back, emptied, once the writer has
// taken the batch after the one that held it; a refused offer leaves the buffer as it was.
TEST(ChunkInbox, DropsAreLoggedForEachChunkWhileFullAndOnceAfterTheWriterIsGone) {
  db::testing::LogTail log;
  auto in = std::make_shared<ChunkInbox>();
  MicSender mic{in};
  SampleChunk buf;
  const int16_t frame[2] = {1, 2};
  for (size_t i = 0; i < ChunkInbox::kCapacity + 3; ++i) mic_data_callback_i16(mic, 1, frame, 2, buf);
  EXPECT_EQ(log.named("audio.frame.dropped").size(), 3u);
  // The writer has ended (its owner stops the recording): a second of buffers, one line.
  in->close_receiver();
  for (int i = 0; i < 50; ++i) mic_data_callback_i16(mic, 1, frame, 2, buf);
  EXPECT_EQ(log.named("audio.frame.dropped").size(), 4u);
  EXPECT_TRUE(in->first_drop_after_close(true));  // each side says so once
}

TEST(ChunkInbox, ReusingOfferHandsBackTheWritersUsedBuffers) {
  auto in = std::make_shared<ChunkInbox>();
  MicSender mic{in};
  SampleChunk buf(960, 7);
  ASSERT_EQ(in->offer_mic_reusing(buf), ChunkInbox::Offer::Sent);
  EXPECT_EQ(buf.capacity(), 0u);  // no spare yet
  ChunkInbox::Batch b;
  in->recv(b);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].chunk, SampleChunk(960, 7));
  ASSERT_EQ(in->offer_sys({1}), ChunkInbox::Offer::Sent);
  in->recv(b);  // the first batch's chunk becomes a spare

  buf = {5};
  ASSERT_EQ(in->offer_sys_reusing(buf), ChunkInbox::Offer::Sent);
  EXPECT_TRUE(buf.empty());
  EXPECT_GE(buf.capacity(), 960u);
  buf.assign(3, 2);
  ASSERT_EQ(in->offer_mic_reusing(buf), ChunkInbox::Offer::Sent);
  in->recv(b);
  std::vector<SampleChunk> got;
  for (auto& m : b) got.push_back(m.chunk);
  EXPECT_EQ(got, (std::vector<SampleChunk>{{5}, {2, 2, 2}}));

  in->drop_sys_receiver();
  buf = {9, 9};
  EXPECT_EQ(in->offer_sys_reusing(buf), ChunkInbox::Offer::Closed);
  EXPECT_EQ(buf, (SampleChunk{9, 9}));
}

TEST(WriterTask, WritesEveryChunkQueuedBeforeTheEndMarker) {
  test::TempDir dir;
  auto inbox = std::make_shared<ChunkInbox>();
  MicSender mic{inbox};
  std::optional<SysSender> sys{inbox};
  auto samples = std::make_shared<std::atomic<uint64_t>>(0);
  auto sound = std::make_shared<std::atomic<uint64_t>>(0);
  WriterInputs wi{dir.path() / "r.wav", std::chrono::steady_clock::now(), inbox, samples, sound, true, 16000, 1};
  auto result = std::async(std::launch::async, [wi] { return writer_task(wi); });
  // Offered back to back, as capture callbacks do between two wake-ups of the writer: each
  // system chunk pairs with the microphone audio that came after it.
  SampleChunk want;
  int16_t v = 1;
  for (int i = 0; i < 200; ++i) {
    SampleChunk m(160), s(160);
    for (size_t k = 0; k < 160; ++k) {
      m[k] = v;
      s[k] = int16_t(-v);
      ++v;
    }
    ASSERT_EQ(inbox->offer_sys(std::move(s)), ChunkInbox::Offer::Sent);
    ASSERT_EQ(inbox->offer_mic(std::move(m)), ChunkInbox::Offer::Sent);
  }
  sys.reset();
  ASSERT_TRUE(inbox->send_mic_end());
  auto r = result.get();
  ASSERT_FALSE(r.ended) << r.ended->error;
  // At 16 kHz the resampler lags by one sample: the last microphone sample is never written.
  const int16_t last = int16_t(v - 2);
  EXPECT_EQ(r.samples, 2u * uint64_t(last));
  const auto s = samples_of(test::read_file(dir.path() / "r.wav"));
  ASSERT_EQ(s.size(), 2u * size_t(last));
  for (int16_t i = 1; i <= last; ++i) {
    ASSERT_EQ(s[2 * size_t(i - 1)], i);
    ASSERT_EQ(s[2 * size_t(i - 1) + 1], -i);
  }
}

}  // namespace
}  // namespace quorvel::audio::recorder

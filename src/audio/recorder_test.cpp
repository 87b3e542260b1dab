// The recorder's own parts: the latch of its end, and the system audio that follows the default
// output through the scripted audio layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "recorder.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "support/local_data.h"
#include "support/temp_dir.h"

namespace quorvel::audio::recorder {
namespace {
using db::testing::LogTail;
using test::read_file;
using test::TempDir;

TEST(EndLatch, TheFirstEndStandsAndIsReportedOnce) {
  const RecordingEnd a{EndReason::MicrophoneLost, "device removed"}, b{EndReason::DiskFull, "No space left"};
  struct Case {
    const char* name;
    std::function<RecordingEnd(EndLatch&)> run;  // answers what the stop settles on
    std::vector<EndReason> reported;
  } cases[] = {
      {"A then B",
       [&](EndLatch& l) {
         l.report(a);
         l.report(b);
         return l.settle({EndReason::User, {}});
       },
       {EndReason::MicrophoneLost}},
      {"the user's stop after A",
       [&](EndLatch& l) {
         l.report(a);
         return l.settle({EndReason::User, {}});
       },
       {EndReason::MicrophoneLost}},
      {"A settled, then B",
       [&](EndLatch& l) {
         const RecordingEnd first = l.settle(a);
         EXPECT_EQ(first.reason, EndReason::MicrophoneLost);
         l.report(b);
         return l.settle(b);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EndReason> reported;
    EndLatch latch([&](const RecordingEnd& e) { reported.push_back(e.reason); });
    const RecordingEnd stands = c.run(latch);
    EXPECT_EQ(stands.reason, EndReason::MicrophoneLost);
    EXPECT_EQ(stands.error, "device removed");
    EXPECT_EQ(reported, c.reported);
  }
}

FakeDeviceSpec level(const char* name, double v, uint16_t channels = 1) {
  FakeDeviceSpec d;
  d.name = name;
  d.config = {channels, 48000, SampleFormat::F32};
  d.signal = [v](uint64_t, uint16_t) { return v; };
  return d;
}

// The right channel's values, as runs of one value each with their first frame and length.
struct Span {
  int16_t value;
  size_t at, frames;
};
std::vector<Span> runs_of(const std::string& wav, int channel) {
  std::vector<Span> out;
  for (size_t off = 44 + 2 * size_t(channel), f = 0; off + 2 <= wav.size(); off += 4, ++f) {
    int16_t v;
    std::memcpy(&v, wav.data() + off, 2);
    if (out.empty() || out.back().value != v) out.push_back({v, f, 0});
    ++out.back().frames;
  }
  return out;
}

// The default output changes, then its device goes and leaves none, then one appears: the system
// channel moves each time, holds silence while there is no output, and the microphone beside it
// runs on untouched.
TEST(SystemAudio, FollowsTheDefaultOutput) {
  TempDir dir;
  LogTail log;
  FakeScript script;
  script.inputs = {level("Mic", 0.1)};
  script.output = level("Lautsprecher", 0.25, 2);
  auto host = std::make_shared<FakeHost>(script);
  auto rec = Recorder::start(host, "r", dir / "r.wav", std::nullopt, true);
  ASSERT_TRUE(rec) << rec.error().text();
  const auto frames = [&] { return (*rec)->samples_written()->load() / 2; };
  // Half a second more audio in the file than `from`.
  const auto half_a_second_after = [&](uint64_t from) {
    return test::eventually([&] { return frames() > from + 8000; });
  };
  const auto logged = [&](const char* message, size_t n) {
    return test::eventually([&] { return log.named(message).size() >= n; });
  };
  ASSERT_TRUE(half_a_second_after(0));

  host->change_output(level("Headset", 0.5, 2), false);
  ASSERT_TRUE(logged("wasapi.loopback.moved", 1));
  ASSERT_TRUE(half_a_second_after(frames()));
  const uint64_t before_removal = frames();
  host->change_output(std::nullopt, true);
  ASSERT_TRUE(logged("wasapi.loopback.output_lost", 1));
  ASSERT_TRUE(half_a_second_after(frames()));
  const uint64_t appeared = frames();
  host->change_output(level("Dock", -0.25), false);
  ASSERT_TRUE(logged("wasapi.loopback.moved", 2));
  ASSERT_TRUE(half_a_second_after(frames()));
  auto stopped = (*rec)->stop();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->end.reason, EndReason::User);

  const std::string wav = read_file(dir / "r.wav");
  // The microphone's level in every frame but the resampler's first.
  auto mic = runs_of(wav, 0);
  ASSERT_FALSE(mic.empty());
  EXPECT_EQ(mic.back().value, 3276);
  EXPECT_LE(mic.size(), 2u);
  // The outputs one after the other (a buffer's jitter may leave a short silence inside one), none
  // after its time.
  std::vector<int16_t> heard;
  const std::vector<Span> right = runs_of(wav, 1);
  size_t headset_end = 0, dock_at = 0;
  for (const Span& r : right) {
    if (r.value != 0 && (heard.empty() || heard.back() != r.value)) heard.push_back(r.value);
    if (r.value == 16383) headset_end = r.at + r.frames;
    if (r.value == -8191 && dock_at == 0) dock_at = r.at;
  }
  ASSERT_EQ(heard, (std::vector<int16_t>{8191, 16383, -8191})) << "runs: " << right.size();
  // In step: nothing of the time without an output is cut out (it would pull the next one
  // earlier), and the output that appeared is heard from about then on.
  EXPECT_GE(headset_end, before_removal);
  EXPECT_GE(dock_at, appeared);
  EXPECT_LT(dock_at, appeared + 32000);
  EXPECT_GT(dock_at - headset_end, 6000u);  // about the half second without an output
  EXPECT_EQ(log.named("wasapi.loopback.moved")[0]["to"], "Headset");
  EXPECT_EQ(log.named("wasapi.loopback.moved")[1]["to"], "Dock");
  EXPECT_EQ(log.named("wasapi.loopback.output_lost")[0]["device"], "Headset");
}

}  // namespace
}  // namespace quorvel::audio::recorder

// The silence monitor: its decisions on a virtual clock of two-second ticks, and one real-time run
// of a silent microphone through the harness.
#include <gtest/gtest.h>

#include <thread>

#include "commands/recording.h"
#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {
using commands::recording::SilenceMonitor;
using Action = SilenceMonitor::Action;

struct Tick {
  uint64_t at_ms;
  Action action;
};

// Runs ticks every 2 s up to `until_ms`; `sound_at` stores last_sound_ms before the tick at that time.
std::vector<Tick> run(uint64_t warn_after, uint64_t until_ms,
                      std::vector<std::pair<uint64_t, uint64_t>> sound_at = {}) {
  SilenceMonitor m;
  m.id = "r";
  m.last_sound_ms = std::make_shared<std::atomic<uint64_t>>(0);
  m.warn_after_ms = warn_after;
  std::vector<Tick> out;
  for (uint64_t t = 2000; t <= until_ms; t += 2000) {
    for (auto [when, value] : sound_at)
      if (when == t) m.last_sound_ms->store(value);
    Action a = m.check(t);
    if (a != Action::None) out.push_back({t, a});
    if (a == Action::Stop) break;
  }
  return out;
}

bool operator==(const Tick& a, const Tick& b) { return a.at_ms == b.at_ms && a.action == b.action; }

TEST(SilenceMonitor, WarnsThenStopsOnAVirtualClock) {
  // Three minutes of silence: warning at 180 s, stop at 200 s.
  EXPECT_EQ(run(180000, 400000), (std::vector<Tick>{{180000, Action::Warn}, {200000, Action::Stop}}));
  // Keep-recording (or sound) during the grace time clears; the full time is needed again.
  EXPECT_EQ(run(60000, 400000, {{64000, 63000}}),
            (std::vector<Tick>{
                {60000, Action::Warn}, {64000, Action::Cleared}, {124000, Action::Warn}, {144000, Action::Stop}}));
  // Sound that keeps coming never warns; a last sound later than the clock counts as no silence.
  std::vector<std::pair<uint64_t, uint64_t>> steady;
  for (uint64_t t = 2000; t <= 300000; t += 2000) steady.push_back({t, t + 500});
  EXPECT_TRUE(run(60000, 300000, steady).empty());
  // The sum of the two limits saturates instead of wrapping.
  EXPECT_TRUE(run(UINT64_MAX, 100000).empty());
}

TEST(SilenceMonitor, RealTimeMinuteOfSilenceWarnsThenStops) {
  if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio daemon of the test session";
  TempDir dir;
  HarnessProcess h({.data_dir = dir / "d", .audio = "pulse"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  ASSERT_TRUE(h.call("settings_update", Json::parse(R"({"updates":{"autoStopSilenceMinutes":0}})")).contains("ok"));
  const auto t0 = std::chrono::steady_clock::now();
  Json r = h.call("recording_start", Json::parse(R"({"captureSystemAudio":false})"));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string id = r["ok"]["recordingId"];
  auto warn = h.wait_event("recording:silence_warning", std::chrono::seconds(75));
  ASSERT_TRUE(warn);
  const auto warned_after = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(warned_after, std::chrono::seconds(60));
  EXPECT_EQ(json::dump((*warn)["payload"]), R"({"id":")" + id + R"(","graceSeconds":20})");
  auto stopped = h.wait_event("recording:stopped", std::chrono::seconds(30));
  ASSERT_TRUE(stopped);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(80));
  ASSERT_TRUE(h.wait_event("recording:awaiting_consent"));
  std::vector<std::string> names;
  for (const auto& e : h.events()) names.push_back(e["event"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"recording:started", "recording:silence_warning", "recording:silence_cleared",
                                      "recording:stopped", "recording:interrupted", "recording:awaiting_consent"}));
  for (const auto& e : h.events()) {
    if (e["event"] == "recording:interrupted") {
      EXPECT_EQ(e["payload"]["reason"], "silence");
    }
  }
  EXPECT_EQ(h.call("recording_current")["ok"], Json(nullptr));
}

}  // namespace
}  // namespace quorvel::test

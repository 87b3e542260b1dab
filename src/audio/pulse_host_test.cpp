// The PulseAudio host against the test session's daemon: a stream captures over the connection
// its device was found on, and a second stream of the same device opens one of its own; a monitor
// of an output that plays at low latency still calls back a fragment at a time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "support/eventually.h"
#include "support/silence_player.h"

namespace quorvel::audio {
namespace {

// Connections of this process to the daemon.
int own_clients() {
  FILE* p = popen("pactl list clients", "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  const std::string needle = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  int n = 0;
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

bool daemon_up() { return !std::getenv("PULSE_SERVER") && std::system("pactl info >/dev/null 2>&1") == 0; }

TEST(PulseHost, AStreamCapturesOverItsDevicesConnection) {
  if (!daemon_up()) GTEST_SKIP() << "no PulseAudio daemon of the test session";
  auto host = make_pulse_host();
  auto dev = host->default_input_device();
  ASSERT_TRUE(dev);
  auto cfg = dev->default_input_config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(own_clients(), 1);

  std::atomic<size_t> got[2] = {0, 0};
  auto data = [&](int k) -> DataCallback {
    if (cfg->format == SampleFormat::I16) return DataCallbackI16([&got, k](const int16_t*, size_t n) { got[k] += n; });
    return DataCallbackF32([&got, k](const float*, size_t n) { got[k] += n; });
  };
  auto first = host->build_input_stream(*dev, *cfg, data(0), [](StreamFault, const std::string&) {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(own_clients(), 1);
  auto second = host->build_input_stream(*dev, *cfg, data(1), [](StreamFault, const std::string&) {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(own_clients(), 2);
  ASSERT_TRUE((*first)->play());
  ASSERT_TRUE((*second)->play());
  EXPECT_TRUE(test::eventually([&] { return got[0] > 0 && got[1] > 0; }));

  // The device let go of its connection to the first stream: with both gone, nothing is left.
  first->reset();
  second->reset();
  dev.reset();
  EXPECT_TRUE(test::eventually([] { return own_clients() == 0; }));
}

// The server hands a monitor whatever blocks its output renders, a few milliseconds each while a
// player asks for low latency; the writer's inbox counts buffers, so each callback carries at least
// kCaptureFragmentMs.
TEST(PulseHost, AMonitorOfALowLatencyOutputCallsBackAFragmentAtATime) {
  if (!daemon_up()) GTEST_SKIP() << "no PulseAudio daemon of the test session";
  test::SilencePlayer call("speaker", 5);
  ASSERT_TRUE(call.playing());
  auto host = make_pulse_host();
  auto dev = host->default_output_device();
  ASSERT_TRUE(dev);
  auto cfg = dev->default_output_config();
  ASSERT_TRUE(cfg);
  std::mutex m;
  std::vector<size_t> sizes;  // samples per callback
  const auto got = [&](size_t n) {
    std::lock_guard lk(m);
    sizes.push_back(n);
  };
  DataCallback data = cfg->format == SampleFormat::I16
                          ? DataCallback(DataCallbackI16([&](const int16_t*, size_t n) { got(n); }))
                          : DataCallback(DataCallbackF32([&](const float*, size_t n) { got(n); }));
  auto stream = host->build_input_stream(*dev, *cfg, std::move(data), [](StreamFault, const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(m);
    return sizes.size() >= 50;
  }));
  stream->reset();
  const size_t fragment = size_t(cfg->sample_rate) * kCaptureFragmentMs / 1000 * cfg->channels;
  std::lock_guard lk(m);
  size_t short_ones = 0;
  for (size_t n : sizes) short_ones += n < fragment;
  EXPECT_EQ(short_ones, 0u) << "of " << sizes.size() << " callbacks; the first: " << sizes.front() << " samples";
}

}  // namespace
}  // namespace quorvel::audio

// The recorder against the scripted audio host: start reports, fallbacks and what reaches the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio/recorder.h"
#include "commands/recording.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "support/temp_dir.h"

namespace quorvel::audio {
namespace {
using recorder::Recorder;

// Scripts a microphone with a constant 0.25 on every channel and 48000 frames in total. It
// delivers as fast as it is read instead of in real time. Tests change fields on the returned
// copy.
FakeDeviceSpec mic(std::string name = "Fake Mic") {
  FakeDeviceSpec d;
  d.name = std::move(name);
  d.signal = [](uint64_t, uint16_t) { return 0.25; };
  d.realtime = false;
  d.total_frames = 48000;
  return d;
}

// Each case adds one failure to a script with a single default microphone. The start must fail
// with kind AudioDeviceUnavailable and exactly the listed text.
TEST(RecorderStart, FailuresOfTheMicrophoneAreReportedAsDeviceUnavailable) {
  struct C {
    const char* name;
    std::function<void(FakeScript&)> setup;
    std::optional<std::string> device;
    std::string text;
  };
  // The marker "system_default" acts like no device when there is no default, while a differently
  // cased spelling is looked up as a literal name. A device whose name cannot be read is passed
  // over, so the search ends in "device not found" instead of the name error.
  const std::vector<C> cases = {
      {"no default", [](FakeScript& s) { s.default_input = -1; }, std::nullopt, "no default input"},
      {"default marker", [](FakeScript& s) { s.default_input = -1; }, "system_default", "no default input"},
      {"unknown name", [](FakeScript&) {}, "Nope", "device not found: Nope"},
      {"marker in other case", [](FakeScript&) {}, "System_Default", "device not found: System_Default"},
      {"list fails", [](FakeScript& s) { s.list_error = "bus gone"; }, "Fake Mic", "bus gone"},
      {"unreadable names are skipped", [](FakeScript& s) { s.inputs[0].name_error = "no name"; }, "Fake Mic",
       "device not found: Fake Mic"},
      {"config", [](FakeScript& s) { s.inputs[0].config_error = "busy"; }, std::nullopt, "default config: busy"},
      {"format", [](FakeScript& s) { s.inputs[0].config.format = SampleFormat::I32; }, std::nullopt,
       "unsupported sample format: I32"},
      {"build", [](FakeScript& s) { s.inputs[0].build_error = "denied"; }, std::nullopt, "build_input_stream: denied"},
  };
  for (const auto& c : cases) {
    // A fresh directory and script for each case keep one case's file or changed script from
    // reaching the next.
    test::TempDir dir;
    FakeScript s;
    s.inputs = {mic()};
    c.setup(s);
    auto host = std::make_shared<FakeHost>(s);
    auto r = Recorder::start(host, "id", dir / "rec" / "id.wav", c.device, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), AppError::Kind::AudioDeviceUnavailable) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // Checked after the failed start, so a start that errors must not leave the WAV file on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "rec" / "id.wav")) << c.name;
  }
}

// Records until the writer has `expected` samples (the scripted streams deliver as fast as taken),
// then stops; the stop tells why the recording ended.
std::string run_recording(std::shared_ptr<FakeHost> host, std::optional<std::string> device, bool sys,
                          const std::filesystem::path& path, uint64_t expected, uint64_t* samples = nullptr,
                          std::vector<EndReason> why = {EndReason::User}) {
  auto r = Recorder::start(host, "id", path, device, sys);
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return {};
  // Polls the writer's shared counter. Callers pass a little less than the expected total, such as
  // 15998 against about 16000, so the wait can end even though the exact total varies by a sample
  // or two.
  EXPECT_TRUE(test::eventually([&] { return (*r)->samples_written()->load() >= expected; }));
  auto n = (*r)->stop();
  // The stop must succeed and report one of the accepted end reasons. A test that races a stream
  // failure against the stop passes both reasons.
  EXPECT_TRUE(n && std::find(why.begin(), why.end(), n->end.reason) != why.end());
  // The caller's count is written only when the stop succeeded; otherwise it keeps its initial
  // value.
  if (samples && n) *samples = n->samples;
  return test::read_file(path);
}

TEST(RecorderStart, TakesTheFirstDeviceOfTheNameAndMixesItsFormat) {
  test::TempDir dir;
  FakeScript s;
  auto first = mic("Mic");
  first.config = {2, 44100, SampleFormat::I16};
  first.total_frames = 44100;
  first.signal = [](uint64_t, uint16_t ch) { return ch == 0 ? 0.5 : 0.0; };
  auto second = mic("Mic");
  second.signal = [](uint64_t, uint16_t) { return -0.5; };
  // "Other" comes first and two devices share the name "Mic", so this covers both matching by name
  // and taking the earlier of two matches.
  s.inputs = {mic("Other"), first, second};
  uint64_t samples = 0;
  auto wav = run_recording(std::make_shared<FakeHost>(s), "Mic", false, dir / "a.wav", 15998, &samples);
  // One second at 44.1 kHz gives about 16,000 samples, each (16384 + 0) / 2.
  EXPECT_NEAR(double(samples), 16000.0, 2.0);
  // Besides the 44-byte header, the file must hold at least the bytes read at offset 144.
  ASSERT_GT(wav.size(), 44u + 200);
  int16_t v;
  std::memcpy(&v, wav.data() + 44 + 100, 2);
  // Offset 144 is the 51st sample after the header. The second "Mic" would give a negative value
  // and "Other" a different one, so 8192 also shows that the first "Mic" was used.
  EXPECT_EQ(v, 8192);
}

TEST(RecorderStart, WithoutAnOutputDeviceTheRecordingFallsBackToMono) {
  test::TempDir dir;
  FakeScript s;
  s.inputs = {mic()};
  // System audio is requested without an output device in the script, and the start must still
  // succeed.
  auto wav = run_recording(std::make_shared<FakeHost>(s), std::nullopt, true, dir / "a.wav", 15998);
  ASSERT_GE(wav.size(), 44u);
  // Byte 22 of a WAV header is the low byte of the channel count, so 1 means mono.
  EXPECT_EQ(wav[22], 1);
}

TEST(RecorderStart, AStreamThatFailsLaterStillStopsCleanly) {
  test::TempDir dir;
  FakeScript s;
  s.inputs = {mic()};
  s.inputs[0].fail_after = "device removed";  // after one second of audio
  auto out = mic("Speaker");
  out.play_error = "cannot play";  // loopback start fails: mono
  s.output = out;
  // The host is kept so that its open stream count can be checked after the stop.
  auto host = std::make_shared<FakeHost>(s);
  uint64_t samples = 0;
  // The stream's end is the recording's (the microphone is gone), unless the stop came first.
  auto wav = run_recording(host, std::nullopt, true, dir / "a.wav", 15998, &samples,
                           {EndReason::MicrophoneLost, EndReason::User});
  EXPECT_EQ(wav[22], 1);
  EXPECT_NEAR(double(samples), 16000.0, 2.0);
  // Zero open streams shows that the stop released the microphone stream even though that stream
  // had already failed.
  EXPECT_EQ(host->open_streams(), 0);

  // A stream that cannot start after a successful report: the recording runs without chunks.
  s.inputs[0].play_error = "gone";
  s.inputs[0].fail_after.reset();
  // Swaps the script on the same host, so the next start sees the new failure.
  host->set_script(s);
  // An expected count of 0 lets the wait end at once. Only MicrophoneLost is accepted because this
  // stream never ran.
  wav = run_recording(host, std::nullopt, false, dir / "b.wav", 0, &samples, {EndReason::MicrophoneLost});
  EXPECT_EQ(samples, 0u);
  // Exactly 44 bytes is a header with no audio data.
  EXPECT_EQ(wav.size(), 44u);
}

TEST(ListInputDevices, NamesDefaultsAndFailures) {
  FakeScript s;
  s.inputs = {mic("A"), mic("B"), mic("A")};
  s.default_input = 2;
  FakeHost host(s);
  auto r = commands::recording::list_input_devices(host);
  ASSERT_TRUE(r);
  // The default index 2 points at the second "A", yet both entries named "A" are marked default
  // and use their name as the id, so the default is matched by name.
  EXPECT_EQ(json::dump(*r), R"([{"id":"A","name":"A","isDefault":true},{"id":"B","name":"B","isDefault":false},)"
                            R"({"id":"A","name":"A","isDefault":true}])");
  s.inputs = {};
  s.default_input = -1;
  host.set_script(s);
  // An empty list with no default gives an empty array, not an error.
  EXPECT_EQ(json::dump(*commands::recording::list_input_devices(host)), "[]");
  s.inputs = {mic("A"), mic("B")};
  s.inputs[1].name_error = "gone";
  host.set_script(s);
  // Unlike start, listing fails on an unreadable name instead of skipping it, and adds the "device
  // name: " prefix.
  EXPECT_EQ(commands::recording::list_input_devices(host).error().text(), "device name: gone");
  s.list_error = "no server";
  host.set_script(s);
  EXPECT_EQ(commands::recording::list_input_devices(host).error(),
            AppError::audio_device_unavailable("input_devices: no server"));
}

TEST(BuildMetadata, KeepsOnlyWhatHoldsAfterTrimming) {
  using commands::recording::build_metadata;
  // Attendees that are blank after trimming are dropped, and an expected speaker count of 0 is
  // left out. Keys come out in sorted order.
  EXPECT_EQ(build_metadata(" Kanzlei ", std::vector<std::string>{"A", " ", ""}, std::nullopt, std::nullopt, 0),
            R"({"attendees":["A"],"mandant":"Kanzlei"})");
  // When every field is absent, the result is nullopt rather than an empty object.
  EXPECT_EQ(build_metadata(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // A consent given as a bare string and a count of 100 are dropped as well, so nothing remains
  // and the result is nullopt.
  EXPECT_EQ(build_metadata("\xE2\x80\x83", std::nullopt, "\t", Json("confirmed"), 100), std::nullopt);
  // A count of 99 is kept while 100 was dropped. Notes lose only their outer spaces, and the
  // consent object's keys are sorted.
  EXPECT_EQ(build_metadata(std::nullopt, std::nullopt, " a  b ", Json::parse(R"({"status":"x","a":1})"), 99),
            R"({"consent":{"a":1,"status":"x"},"expected_speakers":99,"notes":"a  b"})");
}

}  // namespace
}  // namespace quorvel::audio

// Recording from the private PulseAudio daemon of the test session: the virtual microphone, the
// loopback of the default sink on the right channel, the capture threads, and missing devices.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "audio/wav.h"
#include "db/db.h"
#include "db/recordings.h"
#include "support/eventually.h"
#include "support/harness_process.h"
#include "support/silence_player.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {
namespace fs = std::filesystem;

bool daemon_up() { return std::getenv("PULSE_SERVER") == nullptr && std::system("pactl info >/dev/null 2>&1") == 0; }

// A 48 kHz mono tone of 1 kHz at half scale, after `lead` seconds of silence.
fs::path tone(const fs::path& dir, double seconds, double lead = 0) {
  const uint32_t quiet = uint32_t(48000 * lead), n = quiet + uint32_t(48000 * seconds);
  std::string b(44 + 2 * n, '\0');
  uint8_t h[44];
  audio::recorder::wav_header(h, 1, 2 * n);
  std::memcpy(b.data(), h, 44);
  // Fix the rate fields for 48 kHz (the helper writes 16 kHz).
  uint32_t rate = 48000, byte_rate = 96000;
  std::memcpy(b.data() + 24, &rate, 4);
  std::memcpy(b.data() + 28, &byte_rate, 4);
  for (uint32_t i = 0; i < n; ++i) {
    int16_t v = i < quiet ? 0 : int16_t(16000 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    std::memcpy(b.data() + 44 + 2 * i, &v, 2);
  }
  fs::path p = dir / "tone.wav";
  write_file(p, b);
  return p;
}

double rms(const std::string& wav, int channels, int channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t off = 44 + 2 * size_t(channel); off + 2 <= wav.size(); off += 2 * size_t(channels)) {
    int16_t v;
    std::memcpy(&v, wav.data() + off, 2);
    sum += double(v) * v;
    ++n;
  }
  return n ? std::sqrt(sum / double(n)) : 0;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(e.path() / "comm");
    std::string s;
    std::getline(f, s);
    out.push_back(s);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The size the running recording reports.
uint64_t size_of(HarnessProcess& h) {
  Json c = h.call("recording_current");
  return c.contains("ok") && c["ok"].is_object() ? c["ok"]["sizeBytes"].get<uint64_t>() : 0;
}

// True once the data folder's log holds `needle`.
bool logged(const fs::path& data, const std::string& needle) {
  const auto logs = data / "logs";
  return eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec))
      if (read_file(e.path()).find(needle) != std::string::npos) return true;
    return false;
  });
}

class PulseRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_up()) GTEST_SKIP() << "no PulseAudio daemon of the test session";
  }
  // Records while `play_cmd` plays to its end (the one real-time wait: the audio itself).
  std::string record(HarnessProcess& h, bool sys, const std::string& play_cmd, std::vector<std::string>* threads) {
    Json r = h.call("recording_start", Json{{"captureSystemAudio", sys}});
    EXPECT_TRUE(r.contains("ok")) << r.dump() << h.stderr_text();
    if (!r.contains("ok")) return {};
    EXPECT_TRUE(eventually([&] {
      const auto names = thread_names(h.pid());
      return has(names, "quorvel-audio") && (!sys || has(names, "wasapi-loopback"));
    }));
    if (threads) *threads = thread_names(h.pid());
    EXPECT_EQ(std::system(play_cmd.c_str()), 0) << play_cmd;
    // The idle null sink delivers late: at least a second of audio is there before the stop.
    EXPECT_TRUE(eventually([&] { return size_of(h) > 2u * 16000 * (sys ? 2 : 1); }));
    Json s = h.call("recording_stop");
    EXPECT_TRUE(s.contains("ok")) << s.dump();
    return r["ok"]["recordingId"];
  }
  TempDir dir;
};

TEST_F(PulseRecording, MicrophoneIsRecordedMonoWithItsCaptureThread) {
  HarnessProcess h({.data_dir = dir / "d", .audio = "pulse"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  Json list = h.call("list_input_devices")["ok"];
  EXPECT_NE(list.dump().find(R"({"id":"Virtuelles-Mikrofon","name":"Virtuelles-Mikrofon","isDefault":true})"),
            std::string::npos)
      << list.dump();
  std::vector<std::string> threads;
  const std::string id = record(h, false, "paplay -d micfeed " + tone(dir.path(), 2.0).string(), &threads);
  EXPECT_TRUE(has(threads, "quorvel-audio"));
  EXPECT_FALSE(has(threads, "wasapi-loopback"));
  const std::string wav = read_file(dir / "d" / "recordings" / (id + ".wav"));
  EXPECT_EQ(wav[22], 1);
  uint32_t described;
  std::memcpy(&described, wav.data() + 40, 4);
  EXPECT_EQ(described, wav.size() - 44);
  EXPECT_GT(rms(wav, 1, 0), 2000.0);       // the tone (rms 11,300) over about two of three seconds
  EXPECT_GT(wav.size(), 44u + 2 * 16000);  // the idle null sink delivers late, so not all three seconds
  EXPECT_FALSE(has(thread_names(h.pid()), "quorvel-audio"));
}

TEST_F(PulseRecording, SystemAudioGoesToTheRightChannel) {
  HarnessProcess h({.data_dir = dir / "d", .audio = "pulse"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  std::vector<std::string> threads;
  const std::string id = record(h, true, "paplay " + tone(dir.path(), 2.0).string(), &threads);
  EXPECT_TRUE(has(threads, "quorvel-audio"));
  EXPECT_TRUE(has(threads, "wasapi-loopback"));
  const std::string wav = read_file(dir / "d" / "recordings" / (id + ".wav"));
  ASSERT_EQ(wav[22], 2);
  EXPECT_LT(rms(wav, 2, 0), 50.0);
  EXPECT_GT(rms(wav, 2, 1), 2000.0);
}

TEST_F(PulseRecording, MissingDevicesAndAMissingDaemonAreReported) {
  {
    HarnessProcess h({.data_dir = dir / "a", .audio = "pulse"});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    EXPECT_EQ(h.call("recording_start", Json::parse(R"({"captureSystemAudio":false,"inputDeviceId":"Nope"})"))["err"],
              Json::parse(R"({"code":"AudioDeviceUnavailable","message":"device not found: Nope"})"));
    EXPECT_EQ(h.call("recording_current")["ok"], Json(nullptr));
  }
  HarnessProcess h(
      {.data_dir = dir / "b", .audio = "pulse", .env = {{"PULSE_SERVER", "unix:" + (dir / "none").string()}}});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  EXPECT_EQ(h.call("recording_start", Json::parse(R"({"captureSystemAudio":true})"))["err"],
            Json::parse(R"({"code":"AudioDeviceUnavailable","message":"no default input"})"));
  const std::string msg = h.call("list_input_devices")["err"]["message"];
  EXPECT_EQ(msg.rfind("input_devices: connect to PulseAudio: ", 0), 0u) << msg;
  EXPECT_EQ(h.call("check_audio_permissions")["ok"]["microphone"], "unknown");
}

// What a command prints.
std::string output_of(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The first frame (16 kHz) at or after `from` where a channel's sound starts after at least half a
// second of quiet, in windows of 10 ms; none when it has no such start.
std::optional<size_t> onset(const std::string& wav, int channel, size_t from) {
  const size_t frames = (wav.size() - 44) / 4;
  size_t quiet = 0;
  for (size_t w = 0; (w + 1) * 160 <= frames; ++w) {
    double sum = 0;
    for (size_t f = w * 160; f < (w + 1) * 160; ++f) {
      int16_t v;
      std::memcpy(&v, wav.data() + 44 + 4 * f + 2 * size_t(channel), 2);
      sum += double(v) * v;
    }
    const bool loud = std::sqrt(sum / 160) > 2000;
    if (loud && quiet >= 50 && w * 160 >= from) return w * 160;
    quiet = loud ? 0 : quiet + 1;
  }
  return std::nullopt;
}

// The recorded output switched to a second one, then removed: each time the capture moves to the
// new default's monitor, and a tone played there together with one into the microphone lands in
// the system channel at the microphone's time.
TEST_F(PulseRecording, SystemAudioFollowsTheDefaultOutput) {
  HarnessProcess h({.data_dir = dir / "d", .audio = "pulse"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  // After the quiet lead, however soon the second tone follows the first, it starts anew.
  const fs::path t = tone(dir.path(), 1.0, 0.6);
  // Where in the file each pair of tones begins: past what the file held before they were played.
  std::vector<size_t> from;
  // Both tones at once, one into the microphone and one to `sink`. The players hold a tenth of a
  // second, so a loaded machine does not break a tone up.
  const auto both = [&](const std::string& sink) {
    from.push_back(size_of(h) / 4);
    const std::string play = "paplay --latency-msec=100 ";
    std::thread mic([&] { std::system((play + "-d micfeed " + t.string()).c_str()); });
    EXPECT_EQ(std::system((play + "-d " + sink + " " + t.string()).c_str()), 0);
    mic.join();
  };
  const std::string module = output_of(
      "pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset "
      "rate=48000 channels=2");
  ASSERT_FALSE(module.empty());
  // A call's sound plays on both outputs. A null sink that nothing plays to renders up to two
  // seconds ahead, and a player that begins there waits that long to be heard (paplay of 1 s takes
  // 3 s): its tone would come late in any capture, which says nothing of the recording.
  SilencePlayer call_speaker("speaker", 20), call_headset("headset", 20);
  ASSERT_TRUE(call_speaker.playing());
  ASSERT_TRUE(call_headset.playing());
  Json r = h.call("recording_start", Json{{"captureSystemAudio", true}});
  ASSERT_TRUE(r.contains("ok")) << r.dump() << h.stderr_text();
  const std::string id = r["ok"]["recordingId"];
  EXPECT_TRUE(eventually([&] { return size_of(h) > 2u * 16000 * 2; }));
  ASSERT_EQ(std::system("pactl set-default-sink headset"), 0);
  const bool moved = logged(dir / "d", R"("message":"wasapi.loopback.moved")");
  both("headset");
  // The recorded output goes; the server's default falls back to the first.
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  const bool back = logged(dir / "d", R"("to":"Lautsprecher")");
  std::system("pactl set-default-sink speaker");
  both("speaker");
  const uint64_t at_end = size_of(h);
  EXPECT_TRUE(eventually([&] { return size_of(h) > at_end + 2u * 16000 * 2; }));
  Json s = h.call("recording_stop");
  ASSERT_TRUE(s.contains("ok")) << s.dump();
  EXPECT_TRUE(moved);
  EXPECT_TRUE(back);

  const std::string wav = read_file(dir / "d" / "recordings" / (id + ".wav"));
  ASSERT_EQ(wav[22], 2);
  const auto ms = [](std::optional<size_t> f) { return f ? std::to_string(*f / 16) + " ms" : std::string("none"); };
  for (size_t i = 0; i < from.size(); ++i) {
    const auto mic = onset(wav, 0, from[i]), sys = onset(wav, 1, from[i]);
    ASSERT_TRUE(mic) << "tone " << i << " missing in the microphone channel";
    ASSERT_TRUE(sys) << "the system channel missed tone " << i << "; microphone: " << ms(mic);
    // In step: a second after the move was the fault. The two players start apart by a process's
    // start-up and each capture delivers 20 ms at a time; a loaded machine can hold one player up.
    EXPECT_LT(std::max(*sys, *mic) - std::min(*sys, *mic), 16u * 400)
        << "tone " << i << ": system " << ms(sys) << ", microphone " << ms(mic);
  }
}

// The daemon's process, from the pid file it keeps in the session's runtime folder.
std::string daemon_pid() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string pid = run ? read_file(fs::path(run) / "pulse" / "pid") : "";
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

// A microphone stream that stays open and delivers nothing, whether its source is suspended or the
// whole sound server hangs: the recording ends as the microphone lost within 20 s, its stop does
// not wait for the server, and its row holds what the file holds.
TEST_F(PulseRecording, AMicrophoneThatStopsDeliveringEndsAsLost) {
  const std::string pid = daemon_pid();
  ASSERT_FALSE(pid.empty());
  struct Way {
    const char* name;
    std::string stall, resume;
    bool system_audio;
  };
  const Way ways[] = {
      {"the source suspended", "pactl suspend-source virtmic 1", "pactl suspend-source virtmic 0", false},
      {"the sound server stopped", "kill -STOP " + pid, "kill -CONT " + pid, true},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    HarnessProcess h({.data_dir = dir / w.name, .audio = "pulse"});
    ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
    Json r = h.call("recording_start", Json{{"captureSystemAudio", w.system_audio}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const std::string id = r["ok"]["recordingId"];
    EXPECT_TRUE(eventually([&] { return size_of(h) >= 2u * 16000 * (w.system_audio ? 2 : 1); }));
    ASSERT_EQ(std::system(w.stall.c_str()), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto why = h.wait_event("recording:interrupted", std::chrono::seconds(40));
    const auto took = std::chrono::steady_clock::now() - t0;
    const bool stored = why && h.wait_event("recording:awaiting_consent", std::chrono::seconds(30)).has_value();
    std::system(w.resume.c_str());
    ASSERT_TRUE(why) << h.stderr_text();
    EXPECT_TRUE(stored) << "the stop waited for the sound server";
    EXPECT_EQ((*why)["payload"]["id"], id);
    EXPECT_EQ((*why)["payload"]["reason"], "microphone_lost");
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(logged(dir / w.name, R"("message":"audio.stream.stalled")"));
    const std::string wav = read_file(dir / w.name / "recordings" / (id + ".wav"));
    auto pool = db::open(dir / w.name / "quorvel.db");
    ASSERT_TRUE(pool);
    auto row = db::recordings::get(*pool, id);
    ASSERT_TRUE(row && *row);
    const int64_t frames = (int64_t(wav.size()) - 44) / (w.system_audio ? 4 : 2);
    EXPECT_EQ((*row)->duration_seconds, frames / 16000);
    EXPECT_EQ((*row)->audio_size_bytes, int64_t(wav.size()) - 44);
  }
}

TEST_F(PulseRecording, AMicrophoneThatDisappearsEndsTheRecordingWithItsReason) {
  HarnessProcess h({.data_dir = dir / "d", .audio = "pulse"});
  ASSERT_TRUE(h.wait_ready()) << h.stderr_text();
  Json r =
      h.call("recording_start", Json::parse(R"({"captureSystemAudio":false,"inputDeviceId":"Virtuelles-Mikrofon"})"));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string id = r["ok"]["recordingId"];
  // A tone of four seconds plays on while the microphone is gone.
  std::thread play(
      [tone_file = tone(dir.path(), 4.0)] { std::system(("paplay -d micfeed " + tone_file.string()).c_str()); });
  EXPECT_TRUE(eventually([&] { return size_of(h) >= 16000; }));
  EXPECT_EQ(std::system("pactl unload-module module-remap-source"), 0);
  EXPECT_TRUE(logged(dir / "d", R"("message":"audio.stream.error")"));
  // The recording ends by itself, through the same stop as any other.
  const auto why = h.wait_event("recording:interrupted", std::chrono::seconds(30));
  play.join();
  std::system(
      "pactl load-module module-remap-source source_name=virtmic master=micfeed.monitor "
      "source_properties=device.description=Virtuelles-Mikrofon >/dev/null && pactl set-default-source virtmic");
  ASSERT_TRUE(why) << h.stderr_text();
  EXPECT_EQ((*why)["payload"]["id"], id);
  EXPECT_EQ((*why)["payload"]["reason"], "microphone_lost");
  EXPECT_EQ(h.call("recording_current")["ok"], Json(nullptr));
  EXPECT_EQ(h.call("recording_stop")["err"]["message"], "no active recording");
  const std::string wav = read_file(dir / "d" / "recordings" / (id + ".wav"));
  uint32_t described;
  std::memcpy(&described, wav.data() + 40, 4);
  EXPECT_EQ(described, wav.size() - 44);
  EXPECT_GE(wav.size(), 44u + 16000);
  ASSERT_TRUE(h.wait_event("recording:awaiting_consent"));
  auto pool = db::open(dir / "d" / "quorvel.db");
  ASSERT_TRUE(pool);
  auto row = db::recordings::get(*pool, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state.text(), "awaiting_consent");
  EXPECT_EQ((*row)->audio_size_bytes, int64_t(wav.size()) - 44);
}

}  // namespace
}  // namespace quorvel::test

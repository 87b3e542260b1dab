/*
 * Turns what the machine reports into a drawing mode for the web view, each mode with a reason.
 * read_drawing_inputs gathers the environment and whether a usable render node exists.
 * decide_without_drivers settles every case those alone decide, and decide_drawing uses the GL
 * drivers' answer for the rest. GlProbe fetches that answer on a detached thread and hands it over
 * through a shared mutex, condition variable and optional.
 */
#include "drawing_choice.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <thread>

namespace quorvel::shell {
namespace {

// Each byte goes through unsigned char, as std::tolower on a negative char is undefined;
// comparisons below are thus case-blind, so "ALWAYS" matches "always".
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_one_of(const std::optional<std::string>& v, std::initializer_list<const char*> values) {
  if (!v) return false;
  const std::string l = lower(*v);
  return std::any_of(values.begin(), values.end(), [&](const char* x) { return l == x; });
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

DrawingDecision never(std::string why) { return {Drawing::OnCpu, std::move(why)}; }
DrawingDecision engine(std::string why) { return {Drawing::EngineDefault, std::move(why)}; }

}  // namespace

// Only "swr" must be the whole name; the others match anywhere in it, so a longer renderer string
// that contains one of them counts too.
bool is_software_renderer(std::string_view name) {
  const std::string n = lower(name);
  if (n == "swr") return true;
  for (const char* s : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer"})
    if (n.find(s) != std::string::npos) return true;
  return false;
}

std::optional<DrawingDecision> decide_without_drivers(const DrawingInputs& in) {
  // For telling a drawing fault from a page fault; "default" leaves the engine's own policy.
  if (is_one_of(in.override_value, {"never"})) return never("QUORVEL_HARDWARE_ACCELERATION=never");
  if (is_one_of(in.override_value, {"always"}))
    return DrawingDecision{Drawing::OnGpu, "QUORVEL_HARDWARE_ACCELERATION=always"};
  if (is_one_of(in.override_value, {"default"})) return engine("QUORVEL_HARDWARE_ACCELERATION=default");
  // Mesa draws in software whatever the hardware where these say so.
  if (in.libgl_always_software && !in.libgl_always_software->empty() &&
      !is_one_of(in.libgl_always_software, {"0", "false", "no", "n", "f"}))
    return never("LIBGL_ALWAYS_SOFTWARE is set");
  if (in.gallium_driver && is_software_renderer(*in.gallium_driver))
    return never("GALLIUM_DRIVER names a software renderer");
  // This check comes after the override and Mesa's variables, so those decide even without a node;
  // reaching nullopt means only the drivers can decide.
  if (!in.render_node) return never("no render node: nothing but software draws");
  return std::nullopt;
}

DrawingDecision decide_drawing(const DrawingInputs& in) {
  if (auto d = decide_without_drivers(in)) return *d;
  if (!in.gl) return never("the GL drivers did not answer in time");
  if (!in.gl->can_tell) return engine("the GL drivers cannot list their devices");
  if (in.gl->devices.empty()) return never("no GL driver opened a device");
  // Devices are read in order, and the first that is not a named Mesa software driver decides for
  // the engine's default: {"llvmpipe", "virtio_gpu"} passes llvmpipe and stops at virtio_gpu.
  for (const GlDevice& d : in.gl->devices) {
    if (!d.mesa) return engine("a device's driver is another maker's than Mesa's");
    if (d.driver.empty()) return engine("a device's Mesa driver gave no name");
    if (!is_software_renderer(d.driver)) return engine("Mesa's driver " + d.driver + " draws in hardware");
  }
  return never("every device's driver draws in software");
}

DrawingInputs read_drawing_inputs(const char* dri) {
  DrawingInputs in;
  in.override_value = env("QUORVEL_HARDWARE_ACCELERATION");
  in.libgl_always_software = env("LIBGL_ALWAYS_SOFTWARE");
  in.gallium_driver = env("GALLIUM_DRIVER");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dri, ec)) {
    const std::string name = e.path().filename().string();
    // A node counts only if its name begins with renderD and this process may both read and write
    // it.
    if (name.rfind("renderD", 0) == 0 && access(e.path().c_str(), R_OK | W_OK) == 0) in.render_node = true;
  }
  return in;
}

// The thread holds its own copy of shared_, so Shared outlives this object while a probe is still
// running.
GlProbe::GlProbe(std::function<GlAnswer()> probe) {
  // Loading a GL driver takes a while; the window and the page's process start meanwhile.
  std::thread([shared = shared_, probe = std::move(probe)] {
    GlAnswer a = probe();
    std::lock_guard lk(shared->mu);
    shared->answer = std::move(a);
    shared->cv.notify_all();
  }).detach();
}

std::optional<GlAnswer> GlProbe::wait_until(const timeutil::Clock& clock, timeutil::SteadyTime deadline) {
  std::unique_lock lk(shared_->mu);
  // The predicate covers spurious wakeups and an answer stored before the wait began; whatever is
  // stored by then is returned, none if nothing came.
  clock.wait_until(lk, shared_->cv, deadline, std::stop_token(), [&] { return shared_->answer.has_value(); });
  return shared_->answer;
}

}  // namespace quorvel::shell

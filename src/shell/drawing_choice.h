// Which way the web view draws, decided from what the machine says: the override, Mesa's
// variables, whether a render node exists and what the GL drivers answer. Without GTK or EGL, so
// that each case can be tried; the shell's EGL probe fills in the drivers' answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../time.h"

namespace quorvel::shell {

enum class Drawing {
  EngineDefault,  // the engine's own policy
  OnCpu,          // without OpenGL
  OnGpu,          // always through OpenGL
};

// One device with a render node, as its GL driver describes itself.
struct GlDevice {
  bool mesa = false;   // Mesa's driver, which names itself; another maker's does not
  std::string driver;  // Mesa's name for it ("iris", "llvmpipe"); empty where it gave none
};

struct GlAnswer {
  bool can_tell = true;           // false where the EGL library cannot list its devices
  std::vector<GlDevice> devices;  // the devices its drivers opened
};

struct DrawingInputs {
  std::optional<std::string> override_value;  // QUORVEL_HARDWARE_ACCELERATION
  std::optional<std::string> libgl_always_software;
  std::optional<std::string> gallium_driver;
  bool render_node = false;
  // None where the drivers were not asked, or did not answer in time.
  std::optional<GlAnswer> gl;
};

struct DrawingDecision {
  Drawing drawing = Drawing::EngineDefault;
  std::string why;
  bool operator==(const DrawingDecision&) const = default;
};

// How long the window waits for the drivers' answer before it draws on the CPU: a driver that hangs
// while it starts must not keep the window from appearing.
inline constexpr auto kGlProbeWait = std::chrono::seconds(2);

// The decision where the drivers need not be asked; none where their answer decides.
std::optional<DrawingDecision> decide_without_drivers(const DrawingInputs& in);
// The decision from everything; a missing answer of the drivers draws on the CPU.
DrawingDecision decide_drawing(const DrawingInputs& in);

// Whether a GL driver of this name, or a renderer of this name, draws in software.
bool is_software_renderer(std::string_view name);

// The override and Mesa's variables from the environment, and whether `dri` holds a render node
// this process may open.
DrawingInputs read_drawing_inputs(const char* dri = "/dev/dri");

// Asks the drivers on a thread of its own. A probe that never returns keeps that thread; nothing
// waits for it past the deadline.
class GlProbe {
 public:
  explicit GlProbe(std::function<GlAnswer()> probe);
  // The answer, or none where it has not come by `deadline`.
  std::optional<GlAnswer> wait_until(const timeutil::Clock& clock, timeutil::SteadyTime deadline);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<GlAnswer> answer;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvel::shell

/*
 * Connects the drawing choice to EGL and WebKitGTK. The constructor reads the inputs, notes when
 * it started, and starts a GlProbe only when the inputs alone cannot decide. policy() then waits
 * for the drivers until kGlProbeWait after that start at most, and maps the decision to a WebKit
 * hardware acceleration policy that log() reports afterwards. Test builds can swap in a probe that
 * never returns.
 */
#include "drawing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "../../logging.h"

namespace quorvel::shell::gtk {
namespace {

constexpr const char* kTarget = "quorvel_desktop_lib::shell";

// Matches whole space-separated names only: looking for "EGL_EXT_device_drm" in
// "EGL_EXT_device_drm_render_node" finds a match followed by '_' and moves past it.
bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// What the GL drivers say of the devices with a render node. Software devices are left out.
GlAnswer ask_gl_drivers() {
  GlAnswer answer;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  auto platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto driver_name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
  // Without device enumeration and the device platform the devices cannot be listed, which
  // decide_drawing answers with the engine's default.
  if (!has_extension(client, "EGL_EXT_device_enumeration") || !has_extension(client, "EGL_EXT_platform_device") ||
      !query_devices || !device_string || !platform_display) {
    answer.can_tell = false;
    return answer;
  }
  EGLint count = 0;
  // A query that fails or finds no device gives an empty answer that can still tell, which draws
  // on the CPU.
  if (!query_devices(0, nullptr, &count) || count <= 0) return answer;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) {
    answer.can_tell = false;
    return answer;
  }
  for (EGLint i = 0; i < count; ++i) {
    const char* ext = device_string(devices[i], EGL_EXTENSIONS);
    // Only devices that are not Mesa's software device and that expose a DRM node are opened.
    if (has_extension(ext, "EGL_MESA_device_software") || !has_extension(ext, "EGL_EXT_device_drm")) continue;
    EGLDisplay dpy = platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) continue;
    GlDevice d;
    // A driver counts as Mesa's only if its display offers EGL_MESA_query_driver and
    // eglGetDisplayDriverName was found; only then is its name asked.
    d.mesa = has_extension(eglQueryString(dpy, EGL_EXTENSIONS), "EGL_MESA_query_driver") && driver_name;
    if (const char* name = d.mesa ? driver_name(dpy) : nullptr) d.driver = name;
    eglTerminate(dpy);
    answer.devices.push_back(std::move(d));
  }
  eglReleaseThread();
  return answer;
}

#ifdef QUORVEL_TEST_BUILD
// A render node whose driver hangs while it starts, for the tests of the window's bounded wait.
bool test_probe_hangs() {
  const char* v = std::getenv("QUORVEL_TEST_GL_PROBE_HANGS");
  return v && std::strcmp(v, "1") == 0;
}
#endif

std::function<GlAnswer()> gl_probe() {
#ifdef QUORVEL_TEST_BUILD
  if (test_probe_hangs())
    return [] {
      for (;;) pause();
      return GlAnswer{};
    };
#endif
  return ask_gl_drivers;
}

}  // namespace

DrawingChoice::DrawingChoice() : inputs_(read_drawing_inputs()), started_(timeutil::system_clock().now_steady()) {
#ifdef QUORVEL_TEST_BUILD
  // The hanging probe starts only where the inputs leave the choice to the drivers, so a render
  // node is assumed.
  if (test_probe_hangs()) inputs_.render_node = true;
#endif
  if (!decide_without_drivers(inputs_)) probe_ = std::make_unique<GlProbe>(gl_probe());
}

std::optional<WebKitHardwareAccelerationPolicy> DrawingChoice::policy() {
  // Only the first call waits; later calls decide again from what that first wait stored, even if
  // the probe has answered since.
  if (probe_ && !decided_) inputs_.gl = probe_->wait_until(timeutil::system_clock(), started_ + kGlProbeWait);
  decided_ = decide_drawing(inputs_);
  switch (decided_->drawing) {
    case Drawing::OnCpu: return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    case Drawing::OnGpu: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case Drawing::EngineDefault: break;
  }
  return std::nullopt;
}

void DrawingChoice::log() const {
  // Nothing is logged until policy() has run.
  if (!decided_) return;
  const Drawing d = decided_->drawing;
  // A driver that never answered is worth a look: the machine may have a GPU left unused.
  logging::emit(probe_ && !inputs_.gl ? logging::Level::Warn : logging::Level::Info, kTarget, "shell.drawing",
                {{"drawing", d == Drawing::OnCpu   ? "cpu"
                             : d == Drawing::OnGpu ? "gpu"
                                                   : "engine_default"},
                 {"why", decided_->why}});
}

}  // namespace quorvel::shell::gtk

#include "drawing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace quorvel::shell::gtk {
namespace {

// QUORVEL_HARDWARE_ACCELERATION=never|always|default overrides the choice, for telling a drawing
// fault from a page fault: "default" leaves the engine's own policy.
constexpr const char* kOverrideVar = "QUORVEL_HARDWARE_ACCELERATION";

bool env_is(const char* name, std::initializer_list<const char*> values) {
  const char* v = std::getenv(name);
  if (!v) return false;
  return std::any_of(values.begin(), values.end(), [&](const char* x) { return g_ascii_strcasecmp(v, x) == 0; });
}

// Mesa reads these to draw in software whatever the hardware.
bool software_forced_by_environment() {
  const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (always && *always && !env_is("LIBGL_ALWAYS_SOFTWARE", {"0", "false", "no", "n", "f"})) return true;
  return env_is("GALLIUM_DRIVER", {"llvmpipe", "softpipe", "swr"});
}

// Without a render node there is nothing but software to draw with.
bool has_render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && access(e.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// Asks the GL drivers: true where no device draws in hardware. A device whose driver does not say
// its name is another maker's than Mesa's, which has no software fallback of its own.
bool gl_is_software() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  auto platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto driver_name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"));
  if (!has_extension(client, "EGL_EXT_device_enumeration") || !has_extension(client, "EGL_EXT_platform_device") ||
      !query_devices || !device_string || !platform_display)
    return false;  // cannot tell: the engine decides
  EGLint count = 0;
  if (!query_devices(0, nullptr, &count) || count <= 0) return true;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return false;
  for (EGLint i = 0; i < count; ++i) {
    const char* ext = device_string(devices[i], EGL_EXTENSIONS);
    if (has_extension(ext, "EGL_MESA_device_software") || !has_extension(ext, "EGL_EXT_device_drm")) continue;
    EGLDisplay dpy = platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) continue;
    const bool mesa = has_extension(eglQueryString(dpy, EGL_EXTENSIONS), "EGL_MESA_query_driver") && driver_name;
    const char* driver = mesa ? driver_name(dpy) : nullptr;
    const bool hardware = !mesa || (driver && !is_software_renderer(driver));
    eglTerminate(dpy);
    if (hardware) {
      eglReleaseThread();
      return false;
    }
  }
  eglReleaseThread();
  return true;
}

}  // namespace

bool is_software_renderer(const std::string& name) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* s : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer"})
    if (n.find(s) != std::string::npos) return true;
  return false;
}

DrawingChoice::DrawingChoice() {
  if (env_is(kOverrideVar, {"never"})) forced_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  else if (env_is(kOverrideVar, {"always"})) forced_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (forced_ || env_is(kOverrideVar, {"default"})) return;
  if (software_forced_by_environment() || !has_render_node()) {
    software_ = true;
    return;
  }
  // Loading a GL driver takes a while; the window and the page's process start meanwhile.
  probe_ = std::thread([this] { software_ = gl_is_software(); });
}

DrawingChoice::~DrawingChoice() {
  if (probe_.joinable()) probe_.join();
}

std::optional<WebKitHardwareAccelerationPolicy> DrawingChoice::policy() {
  if (probe_.joinable()) probe_.join();
  if (forced_) return forced_;
  if (software_) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return std::nullopt;
}

}  // namespace quorvel::shell::gtk

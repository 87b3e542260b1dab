// How the web view draws. Its accelerated compositing redraws every animation frame through
// OpenGL; where that OpenGL is software (Mesa's llvmpipe: virtual machines, remote desktops, thin
// clients) the same frames drawn without it cost a fraction, and look the same.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <thread>

namespace quorvel::shell::gtk {

class DrawingChoice {
 public:
  // Starts finding out; where the GL driver must be asked, that runs on a thread of its own.
  DrawingChoice();
  DrawingChoice(const DrawingChoice&) = delete;
  DrawingChoice& operator=(const DrawingChoice&) = delete;
  ~DrawingChoice();

  // The policy to set, or none where the engine's default is right. Waits for the answer.
  std::optional<WebKitHardwareAccelerationPolicy> policy();

 private:
  std::thread probe_;
  bool software_ = false;
  std::optional<WebKitHardwareAccelerationPolicy> forced_;
};

// Whether a GL driver of this name, or a renderer of this name, draws in software.
bool is_software_renderer(const std::string& name);

}  // namespace quorvel::shell::gtk

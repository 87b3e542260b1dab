// How the web view draws. Its accelerated compositing redraws every animation frame through
// OpenGL; where that OpenGL is software (Mesa's llvmpipe: virtual machines, remote desktops, thin
// clients) the same frames drawn without it cost a fraction, and look the same.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "../drawing_choice.h"

namespace quorvel::shell::gtk {

class DrawingChoice {
 public:
  // Starts finding out; where the GL drivers must be asked, that runs on a thread of its own.
  DrawingChoice();
  DrawingChoice(const DrawingChoice&) = delete;
  DrawingChoice& operator=(const DrawingChoice&) = delete;

  // The policy to set, or none where the engine's default is right. Waits for the drivers' answer
  // until kGlProbeWait after the start at most.
  std::optional<WebKitHardwareAccelerationPolicy> policy();
  // Logs the decision and why, once the log is there.
  void log() const;

 private:
  DrawingInputs inputs_;
  timeutil::SteadyTime started_;
  std::unique_ptr<GlProbe> probe_;
  std::optional<DrawingDecision> decided_;
};

}  // namespace quorvel::shell::gtk

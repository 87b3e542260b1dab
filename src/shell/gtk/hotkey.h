// A global hot key grabbed on the X11 root window. Main thread only.
#pragma once

#include <functional>

#include "../../error.h"

namespace quorvel::shell::gtk {

class X11HotKey {
 public:
  using Callback = std::function<void(bool pressed)>;

  // `x_mods` is an X modifier mask (ShiftMask, Mod4Mask...), `keysym` the unshifted key. The
  // callback gets one press per hold and the matching release.
  VoidResult grab(unsigned x_mods, unsigned long keysym, Callback cb);
  bool active() const { return active_; }

  // Sees every X event of the process; true when it was ours.
  bool handle(const void* xevent);

 private:
  unsigned keycode_ = 0;
  unsigned mods_ = 0;
  bool down_ = false;
  bool active_ = false;
  bool filter_installed_ = false;
  Callback cb_;
};

}  // namespace quorvel::shell::gtk

#include "hotkey.h"

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace quorvel::shell::gtk {
namespace {

// NumLock (Mod2) and CapsLock must not stop the key from matching, so every combination of them
// is grabbed as well.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn filter(GdkXEvent* xev, GdkEvent*, gpointer self) {
  return static_cast<X11HotKey*>(self)->handle(xev) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

VoidResult X11HotKey::grab(unsigned x_mods, unsigned long keysym, Callback cb) {
  if (active_) return fail(AppError::internal("HotKey already registered"));
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return fail(AppError::internal("global shortcuts need an X11 display"));
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  const KeyCode kc = XKeysymToKeycode(d, keysym);
  if (kc == 0) return fail(AppError::internal("the key of the shortcut is not on this keyboard"));
  const Window root = DefaultRootWindow(d);

  // Without this a held key would send press/release pairs for every repeat.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);

  gdk_x11_display_error_trap_push(gd);
  for (unsigned lock : kLockVariants) XGrabKey(d, kc, x_mods | lock, root, False, GrabModeAsync, GrabModeAsync);
  const int err = gdk_x11_display_error_trap_pop(gd);
  if (err != 0) {
    gdk_x11_display_error_trap_push(gd);
    for (unsigned lock : kLockVariants) XUngrabKey(d, kc, x_mods | lock, root);
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (err == BadAccess) return fail(AppError::internal("HotKey already registered"));
    return fail(AppError::internal("failed to grab the hot key (X error " + std::to_string(err) + ")"));
  }

  keycode_ = kc;
  mods_ = x_mods;
  cb_ = std::move(cb);
  active_ = true;
  if (!filter_installed_) {
    gdk_window_add_filter(nullptr, filter, this);
    filter_installed_ = true;
  }
  return {};
}

bool X11HotKey::handle(const void* xevent) {
  if (!active_) return false;
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return false;
  const XKeyEvent& k = ev->xkey;
  if (k.keycode != keycode_) return false;
  if (ev->type == KeyPress) {
    if ((k.state & ~(LockMask | Mod2Mask)) != mods_) return false;
    if (down_) return true;  // auto-repeat while held
    down_ = true;
    if (cb_) cb_(true);
    return true;
  }
  // Modifiers are often let go first, so a release matches on the key alone.
  if (!down_) return false;
  down_ = false;
  if (cb_) cb_(false);
  return true;
}

}  // namespace quorvel::shell::gtk

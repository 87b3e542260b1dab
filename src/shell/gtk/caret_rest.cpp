#include "caret_rest.h"

#include <initializer_list>

namespace quorvel::shell::gtk {
namespace {

// The engine has a caret that blinks already wait out its current interval before it reads a new
// one, and may leave it hidden then; only a change of the selection starts it anew, shown. A text
// field gives up the focus and takes it back within one task, which brings back its own selection;
// a rich-text block has its caret taken away for two frames, a key or click in between giving it
// back before it acts. This runs in a script world of its own, and the page's scripts see none of
// it: the focus events it causes end at the window.
constexpr const char* kRestartCaret = R"JS((() => {
  const field = document.activeElement;
  const typed = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];
  if (field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && typed.includes(field.type))) {
    const quiet = (e) => e.stopImmediatePropagation();
    const kinds = ['blur', 'focusout', 'focus', 'focusin'];
    for (const k of kinds) addEventListener(k, quiet, true);
    try {
      field.blur();
      field.focus({ preventScroll: true });
    } finally {
      for (const k of kinds) removeEventListener(k, quiet, true);
    }
    return;
  }
  if (!field?.isContentEditable) return;
  const sel = getSelection();
  if (!sel || sel.rangeCount !== 1 || !sel.isCollapsed) return;
  const [node, offset] = [sel.focusNode, sel.focusOffset];
  sel.removeAllRanges();
  let given = false;
  const back = () => {
    if (given) return;
    given = true;
    removeEventListener('keydown', back, true);
    removeEventListener('mousedown', back, true);
    if (sel.rangeCount === 0 && node.isConnected) sel.collapse(node, offset);
  };
  addEventListener('keydown', back, true);
  addEventListener('mousedown', back, true);
  requestAnimationFrame(() => requestAnimationFrame(back));
})())JS";

constexpr const char* kWorld = "caret-rest";

// A blink interval no one waits out (the engine shows the caret for half of it: twelve days). A
// caret that must not blink at all gets this too: with blinking switched off the engine asks for a
// new frame again and again while a caret is shown.
constexpr gint kStill = G_MAXINT;

}  // namespace

CaretRest::~CaretRest() {
  if (timer_) g_source_remove(timer_);
}

void CaretRest::attach(GtkWindow* window, WebKitWebView* view) {
  settings_ = gtk_widget_get_settings(GTK_WIDGET(window));
  gboolean blinks = FALSE;
  gint timeout_s = 0;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-time", &blink_ms_, "gtk-cursor-blink-timeout",
               &timeout_s, nullptr);
  if (!blinks) {
    g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kStill, nullptr);
    return;
  }
  if (timeout_s <= 0) return;
  timeout_s_ = static_cast<guint>(timeout_s);
  view_ = view;
  // Before the view's own handlers: the caret may blink again before the engine sees the input.
  for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
    g_signal_connect(window, signal, G_CALLBACK(&CaretRest::on_input), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&CaretRest::on_input), this);
  g_signal_connect(view, "destroy", G_CALLBACK(&CaretRest::on_view_destroy), this);
  wake();
}

gboolean CaretRest::on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretRest*>(self)->wake();
  return FALSE;
}

gboolean CaretRest::on_timeout(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  rest->timer_ = 0;
  rest->rest();
  return G_SOURCE_REMOVE;
}

void CaretRest::on_view_destroy(GtkWidget*, gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  rest->view_ = nullptr;
  if (rest->timer_) g_source_remove(rest->timer_);
  rest->timer_ = 0;
}

void CaretRest::wake() {
  if (!view_) return;
  if (resting_) {
    resting_ = false;
    g_object_set(settings_, "gtk-cursor-blink-time", blink_ms_, nullptr);
  }
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds(timeout_s_, &CaretRest::on_timeout, this);
}

void CaretRest::rest() {
  if (!view_ || resting_) return;
  resting_ = true;
  // The setting reaches the page's process before the script that follows it.
  g_object_set(settings_, "gtk-cursor-blink-time", kStill, nullptr);
  webkit_web_view_evaluate_javascript(view_, kRestartCaret, -1, kWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvel::shell::gtk

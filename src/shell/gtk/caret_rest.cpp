#include "caret_rest.h"

#include <initializer_list>

namespace quorvel::shell::gtk {
namespace {

// The engine has a caret that blinks already wait out its current interval before it reads a new
// one, and may leave it hidden then; only a new caret starts it anew, shown. So the caret is taken
// away (in a text field, moved by a character) for two frames and put back where it stood (a key or click in between
// gives it back before it acts): the field keeps its focus, its scroll and its text, and an input method's pending
// composition is left alone (the rest waits for its end). The selection changes this makes end at
// the window, unseen by the page's scripts; this runs in a script world of its own.
constexpr const char* kRestartCaret = R"JS((() => {
  if (globalThis.composing) return false;
  const field = document.activeElement;
  const sel = getSelection();
  if (!field || !sel) return true;
  const typed = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];
  const text = field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && typed.includes(field.type));
  if (text ? field.selectionStart === null || field.selectionStart !== field.selectionEnd
           : !field.isContentEditable || sel.rangeCount !== 1 || !sel.isCollapsed) return true;
  const quiet = (e) => e.stopImmediatePropagation();
  addEventListener('selectionchange', quiet, true);
  const { selectionStart: start, selectionEnd: end, selectionDirection: dir, scrollLeft: x, scrollTop: y } = field;
  const [node, offset] = [sel.focusNode, sel.focusOffset];
  // A text field's caret moves by one character meanwhile: it cannot be taken away from it.
  if (text && field.value.length > 0) field.setSelectionRange(start > 0 ? start - 1 : 1, start > 0 ? start - 1 : 1);
  else sel.removeAllRanges();
  let given = false;
  const back = () => {
    if (given) return;
    given = true;
    removeEventListener('keydown', back, true);
    removeEventListener('mousedown', back, true);
    if (document.activeElement === field) {
      if (text) {
        field.setSelectionRange(start, end, dir);
        if (field.scrollLeft !== x) field.scrollLeft = x;
        if (field.scrollTop !== y) field.scrollTop = y;
      } else if (sel.rangeCount === 0 && node.isConnected) {
        sel.collapse(node, offset);
      }
    }
    requestAnimationFrame(() => requestAnimationFrame(() => removeEventListener('selectionchange', quiet, true)));
  };
  addEventListener('keydown', back, true);
  addEventListener('mousedown', back, true);
  requestAnimationFrame(() => requestAnimationFrame(back));
  return true;
})())JS";

// Whether an input method composes in the page: a pending dead key or a preedit of its own.
constexpr const char* kWatchComposition = R"JS((() => {
  addEventListener('compositionstart', () => (globalThis.composing = true), true);
  addEventListener('compositionend', () => (globalThis.composing = false), true);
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
  WebKitUserScript* watch =
      webkit_user_script_new_for_world(kWatchComposition, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watch);
  webkit_user_script_unref(watch);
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
  ++wakes_;
  if (resting_) {
    resting_ = false;
    g_object_set(settings_, "gtk-cursor-blink-time", blink_ms_, nullptr);
  }
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds(timeout_s_, &CaretRest::on_timeout, this);
}

// A composition goes on blinking: the blink interval is only changed once the page said there is
// none, as a caret that stops blinking is not started anew while it lasts.
void CaretRest::rest() {
  if (!view_ || resting_) return;
  asked_at_ = wakes_;
  webkit_web_view_evaluate_javascript(view_, "!globalThis.composing", -1, kWorld, nullptr, nullptr,
                                      &CaretRest::on_answer, this);
}

bool CaretRest::answer_true(GObject* view, GAsyncResult* result) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const bool yes = value && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return yes;
}

void CaretRest::on_answer(GObject* view, GAsyncResult* result, gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  const bool idle = answer_true(view, result);
  // Input came in the meantime: its wake set the next rest.
  if (!rest->view_ || rest->resting_ || rest->asked_at_ != rest->wakes_) return;
  if (!idle) {
    rest->wake();
    return;
  }
  rest->resting_ = true;
  // The setting reaches the page's process before the script that follows it.
  g_object_set(rest->settings_, "gtk-cursor-blink-time", kStill, nullptr);
  webkit_web_view_evaluate_javascript(rest->view_, kRestartCaret, -1, kWorld, nullptr, nullptr,
                                      &CaretRest::on_restarted, rest);
}

void CaretRest::on_restarted(GObject* view, GAsyncResult* result, gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  if (!answer_true(view, result) && rest->resting_ && rest->asked_at_ == rest->wakes_) rest->wake();
}

}  // namespace quorvel::shell::gtk

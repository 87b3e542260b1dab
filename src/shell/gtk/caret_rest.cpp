#include "caret_rest.h"

#include <initializer_list>

namespace quorvel::shell::gtk {
namespace {

// The engine has a caret that blinks already wait out its current interval before it reads a new
// one, and may leave it hidden then; a caret starts anew, shown, only when a rendering update finds
// it gone or moved (set back within one task, it is neither). So the caret is taken away for two
// frames and put back where it stood, a key or click in between giving it back before it acts.
// The field keeps its focus (no focus event reaches the page or the accessibility bus), its scroll
// and its text; an input method's pending composition is left alone (the rest waits for its end).
// The selection changes this makes end at the window, unseen by the page's scripts; this runs in a
// script world of its own.
constexpr const char* kRestartCaret = R"JS((() => {
  if (globalThis.composing) return false;
  const field = document.activeElement;
  const sel = getSelection();
  if (!field || !sel || sel.rangeCount !== 1 || !sel.isCollapsed) return true;
  const typed = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];
  const text = field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && typed.includes(field.type));
  if (text ? field.selectionStart !== field.selectionEnd || sel.toString() !== '' : !field.isContentEditable) return true;
  const quiet = (e) => e.stopImmediatePropagation();
  addEventListener('selectionchange', quiet, true);
  const { selectionStart: start, selectionEnd: end, selectionDirection: dir, scrollLeft: x, scrollTop: y } = field;
  const [node, offset] = [sel.focusNode, sel.focusOffset];
  // A field that does not tell where its caret is (an address, a number) has it moved by a
  // character instead, to a side where there is one, and back.
  let step = null;
  if (text && start === null) {
    for (const [there, back] of [['backward', 'forward'], ['forward', 'backward']]) {
      sel.modify('extend', there, 'character');
      const room = sel.toString() !== '';
      sel.modify('extend', back, 'character');
      if (room) {
        step = [there, back];
        break;
      }
    }
  }
  if (step) sel.modify('move', step[0], 'character');
  else sel.removeAllRanges();
  let given = false;
  const giveBack = () => {
    if (given) return;
    given = true;
    removeEventListener('keydown', giveBack, true);
    removeEventListener('mousedown', giveBack, true);
    if (document.activeElement === field) {
      if (step) sel.modify('move', step[1], 'character');
      else if (sel.rangeCount === 0 && !text && node.isConnected) sel.collapse(node, offset);
      else if (sel.rangeCount === 0 && start === null) field.select();
      else if (sel.rangeCount === 0) field.setSelectionRange(start, end, dir);
      if (text && field.scrollLeft !== x) field.scrollLeft = x;
      if (text && field.scrollTop !== y) field.scrollTop = y;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => removeEventListener('selectionchange', quiet, true)));
  };
  addEventListener('keydown', giveBack, true);
  addEventListener('mousedown', giveBack, true);
  requestAnimationFrame(() => requestAnimationFrame(giveBack));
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
  // A script still running answers after this is gone: its answer is then a cancellation.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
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
  webkit_web_view_evaluate_javascript(view_, "!globalThis.composing", -1, kWorld, nullptr, cancel_,
                                      &CaretRest::on_answer, this);
}

CaretRest::Answer CaretRest::answer(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const Answer a = value && jsc_value_to_boolean(value)                       ? Answer::yes
                   : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? Answer::gone
                                                                              : Answer::no;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  return a;
}

void CaretRest::on_answer(GObject* view, GAsyncResult* result, gpointer self) {
  const Answer idle = answer(view, result);
  if (idle == Answer::gone) return;
  auto* rest = static_cast<CaretRest*>(self);
  // Input came in the meantime: its wake set the next rest.
  if (!rest->view_ || rest->resting_ || rest->asked_at_ != rest->wakes_) return;
  if (idle == Answer::no) {
    rest->wake();
    return;
  }
  rest->resting_ = true;
  // The setting reaches the page's process before the script that follows it.
  g_object_set(rest->settings_, "gtk-cursor-blink-time", kStill, nullptr);
  webkit_web_view_evaluate_javascript(rest->view_, kRestartCaret, -1, kWorld, nullptr, rest->cancel_,
                                      &CaretRest::on_restarted, rest);
}

void CaretRest::on_restarted(GObject* view, GAsyncResult* result, gpointer self) {
  if (answer(view, result) != Answer::no) return;
  auto* rest = static_cast<CaretRest*>(self);
  if (rest->resting_ && rest->asked_at_ == rest->wakes_) rest->wake();
}

}  // namespace quorvel::shell::gtk

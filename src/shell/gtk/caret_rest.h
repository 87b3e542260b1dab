// The web view's text caret rests the way GTK's own entries rest theirs: it blinks while the user
// works and stands still a while after the last key or click (gtk-cursor-blink-timeout). Each
// blink redraws the page, so a field left focused would otherwise keep the window drawing for as
// long as it stays open. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvel::shell::gtk {

class CaretRest {
 public:
  CaretRest() = default;
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;
  ~CaretRest();

  // Watches the input of `window`, which holds `view`. Where the desktop has the caret not blink,
  // it stands still from the start.
  void attach(GtkWindow* window, WebKitWebView* view);

 private:
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timeout(gpointer self);
  static void on_view_destroy(GtkWidget*, gpointer self);
  static void on_answer(GObject* view, GAsyncResult* result, gpointer self);
  static void on_restarted(GObject* view, GAsyncResult* result, gpointer self);
  enum class Answer { yes, no, gone };  // gone: this was destroyed before the page answered
  static Answer answer(GObject* view, GAsyncResult* result);
  void wake();
  void rest();

  GtkSettings* settings_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gint blink_ms_ = 0;  // the desktop's own blink interval
  guint timeout_s_ = 0;
  guint timer_ = 0;
  bool resting_ = false;
  GCancellable* cancel_ = g_cancellable_new();
  unsigned wakes_ = 0, asked_at_ = 0;  // a rest goes ahead only without input since it asked the page
};

}  // namespace quorvel::shell::gtk

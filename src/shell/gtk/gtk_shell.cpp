#include "gtk_shell.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "../../context/context.h"
#include "../../context/serve.h"
#include "../../logging.h"
#include "../../updater/install.h"
#include "../builtins.h"
#include "../window_size.h"
#include "caret_rest.h"
#include "drawing.h"
#include "hotkey.h"
#include "ipc_script.h"
#include "tray.h"

extern char** environ;

namespace quorvel::shell {
namespace {

constexpr const char* kOrigin = "app://localhost";
constexpr const char* kPageUri = "app://localhost/index.html";
constexpr const char* kRestartFdVar = "QUORVEL_RESTART_FD";
#ifdef QUORVEL_TEST_BUILD
constexpr const char* kPolicyWatchScript =
    "(function(){var seen=[];Object.defineProperty(window,'__qvPolicyViolations',{value:seen});"
    "document.addEventListener('securitypolicyviolation',function(e){"
    "seen.push(e.violatedDirective+' '+e.blockedURI);},true);})();";
#endif

bool is_our_uri(const char* uri) {
  static const std::string prefix = std::string(kOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Nothing may unwind through GTK's C frames.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unhandled error in an event handler: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unhandled error in an event handler\n");
  }
}

std::string gerror_text(GError* e, const char* fallback) {
  std::string t = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return t;
}

// JSON as a JavaScript expression: U+2028/U+2029 are valid in string literals since ES2019, and
// the text is evaluated, never parsed as HTML.
std::string js_json(const Json& v) { return json::dump(v); }

class GtkShell;

// One page call waiting for its answer. The answer may come from any thread and is taken once;
// a call whose answer is dropped unanswered is rejected rather than left pending.
struct PendingReply {
  GtkShell* shell;
  std::string cmd;
  WebKitScriptMessageReply* reply;  // owned reference
  JSCContext* js;                   // owned reference: the context the answer is created in
  std::atomic<bool> answered{false};

  PendingReply(GtkShell* s, std::string c, WebKitScriptMessageReply* r, JSCContext* j)
      : shell(s), cmd(std::move(c)), reply(r), js(j) {}
  ~PendingReply();
  void answer(bool ok, Json value);
};

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv) : main_thread_(std::this_thread::get_id()) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i] ? argv[i] : "");
#ifdef QUORVEL_TEST_BUILD
    for (int i = 1; i < argc; ++i)
      if (argv[i] && std::strcmp(argv[i], "--automation") == 0) automation_ = true;
#endif
  }

  // ---- Shell ----
  VoidResult build(const context::AppContext& ctx) override {
    wait_for_previous_instance();
    ctx_ = ctx;
    builtins_.set_context(ctx_);
    int argc = 1;
    char* arg0 = argv_.empty() ? const_cast<char*>("quorvel") : argv_[0].data();
    char* args[] = {arg0, nullptr};
    char** argv = args;
    // The global hot key is an X11 grab, so X11 is preferred where it exists (XWayland included).
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(&argc, &argv)) return fail(AppError::internal("failed to initialise GTK (no display?)"));
    g_set_prgname("quorvel");
    g_set_application_name(ctx_.product_name.c_str());

    // This process's script engine only carries bridge messages: one collector thread is plenty,
    // where one per core would be started and spun for every small collection after an answer.
    jsc_options_set_uint("numberOfGCMarkers", 1);
    jsc_options_set_boolean("useParallelMarkingConstraintSolver", FALSE);
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, "app", &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    ucm_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(gtk::kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
#ifdef QUORVEL_TEST_BUILD
    // Policy violations of the page, for the tests to read.
    WebKitUserScript* watch = webkit_user_script_new(kPolicyWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, watch);
    webkit_user_script_unref(watch);
#endif
    g_signal_connect(ucm_, "script-message-with-reply-received::ipc", G_CALLBACK(&GtkShell::on_ipc_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "ipc", nullptr))
      return fail(AppError::internal("failed to register the page bridge"));

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         ucm_, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef QUORVEL_TEST_BUILD
    // Page errors (a refused script, a failed call) show up in the test's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkShell::on_view_key_press), this);
    // The page (window.close) or a driving automation session closes the view: close the window
    // with it, which ends the program as closing it by hand does.
    g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::on_view_close), this);

    const auto& wc = ctx_.main_window();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, wc.title.c_str());
    apply_window_sizes(true);
    // The desktop's text scale may change while the program runs; the engine's zoom follows it.
    GdkScreen* screen = gtk_window_get_screen(window_);
    g_signal_connect(screen, "notify::resolution", G_CALLBACK(&GtkShell::on_text_scale_changed), this);
    g_signal_connect(gtk_settings_get_for_screen(screen), "notify::gtk-xft-dpi",
                     G_CALLBACK(&GtkShell::on_text_scale_changed), this);
    if (wc.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_deletable(window_, wc.closable);
    gtk_window_set_keep_above(window_, wc.always_on_top);
    gtk_window_set_keep_below(window_, wc.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar);
    if (ctx_.icon.rgba.size() == static_cast<size_t>(4 * context::WindowIcon::kSize * context::WindowIcon::kSize)) {
      GdkPixbuf* icon =
          gdk_pixbuf_new_from_data(ctx_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::WindowIcon::kSize,
                                   context::WindowIcon::kSize, 4 * context::WindowIcon::kSize, nullptr, nullptr);
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), this);
    caret_rest_.attach(window_, view_);

    // Before the page's process starts, so that its first frame is drawn the chosen way.
    if (const auto policy = drawing_.policy()) webkit_settings_set_hardware_acceleration_policy(settings, *policy);
    webkit_web_view_load_uri(view_, kPageUri);
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (wc.focus) gtk_window_present(window_);
    has_window_ = true;
    return {};
  }

  int run_loop() override {
    // Set-up runs first once the loop turns, before any queued page call or window event.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::on_loop_started, this, nullptr);
    // Handled on the loop, so that these end the program by the same way out as its quit.
    for (QuitSignal& q : quit_signals_) g_unix_signal_add(q.number, &GtkShell::on_quit_signal, &q);
    gtk_main();
    // The program ends with _exit after this, without destructors: what the run leaves goes here.
    tray_.remove_pictures();
    if (const int sig = quit_signal_.load()) {
      // Ended as the signal itself would have ended it.
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
    return exit_code_.load();
  }

  // ---- main thread ----
  // One queue keeps posted work in the order it was posted, from whichever thread.
  void post(std::function<void()> fn) override { enqueue(main_queue_, std::move(fn)); }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // What goes to the page (answers and events), in order, once GTK has handed on every event it
  // has read from the display: a key press read before it is counted in the keys it carries, even
  // when the stop that sends it was read with it (the shortcut) or came while it waited.
  void post_to_page(std::function<void()> fn) { enqueue(page_queue_, std::move(fn)); }

  // ---- window ----
  bool has_main_window() override { return has_window_.load(); }

  VoidResult window_show() override {
    return on_main([this]() -> VoidResult {
      if (!window_) return fail(AppError::internal("window not found"));
      gtk_widget_show(GTK_WIDGET(window_));
      return {};
    });
  }
  VoidResult window_unminimize() override {
    return on_main([this]() -> VoidResult {
      if (!window_) return fail(AppError::internal("window not found"));
      gtk_window_deiconify(window_);
      return {};
    });
  }
  VoidResult window_set_focus() override {
    return on_main([this]() -> VoidResult {
      if (!window_) return fail(AppError::internal("window not found"));
      gtk_window_present(window_);
      return {};
    });
  }

  // ---- images and tray ----
  VoidResult decode_png(const Image& img) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail(AppError::internal("no PNG decoder available"));
    GError* err = nullptr;
    bool ok = img.data && img.size > 0 && gdk_pixbuf_loader_write(loader, img.data, img.size, &err);
    if (ok) {
      ok = gdk_pixbuf_loader_close(loader, &err) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    } else {
      GError* ignored = nullptr;
      gdk_pixbuf_loader_close(loader, &ignored);
      if (ignored) g_error_free(ignored);
    }
    g_object_unref(loader);
    if (!ok) return fail(AppError::internal(gerror_text(err, "the image could not be decoded")));
    return {};
  }

  VoidResult tray_create(const std::string& id, const Image& icon, const std::string& tooltip, const Menu& menu,
                         MenuEventHandler on_menu) override {
    return on_main([&]() -> VoidResult {
      return tray_.create(id, icon, tooltip, menu, [this, on_menu](const std::string& item) {
        if (on_menu) guarded([&] { on_menu(*this, item); });
      });
    });
  }
  VoidResult tray_set_icon(const Image& icon) override {
    return on_main([&] { return tray_.set_icon(icon); });
  }
  VoidResult tray_set_tooltip(const std::string& tooltip) override {
    return on_main([&] { return tray_.set_tooltip(tooltip); });
  }
  VoidResult tray_set_menu(const Menu& menu) override {
    return on_main([&] { return tray_.set_menu(menu); });
  }

  // ---- global shortcut ----
  VoidResult register_shortcut(const Shortcut& s) override {
    constexpr uint32_t kShift = 0x0200, kSuper = 0x2000;
    constexpr uint32_t kDigit0 = 5;
    if ((s.modifiers & ~(kShift | kSuper)) != 0 || s.modifiers == 0)
      return fail(AppError::internal("unsupported shortcut modifiers"));
    if (s.key != kDigit0) return fail(AppError::internal("unsupported shortcut key"));
    unsigned mods = 0;
    if (s.modifiers & kShift) mods |= ShiftMask;
    if (s.modifiers & kSuper) mods |= Mod4Mask;
    return on_main([&]() -> VoidResult {
      return hotkey_.grab(mods, XK_0, [this, s](bool pressed) {
        if (handlers_.shortcut)
          guarded([&] { handlers_.shortcut(*this, s, pressed ? ShortcutState::Pressed : ShortcutState::Released); });
      });
    });
  }

  // ---- opener, dialogs, paths, process ----
  VoidResult open_url(const std::string& url) override {
#ifdef QUORVEL_TEST_BUILD
    // The tests read the addresses the program opens instead of starting a browser.
    if (const char* log = std::getenv("QUORVEL_TEST_OPENED_URLS"); log && *log) {
      FILE* f = std::fopen(log, "a");
      if (!f) return fail(AppError::internal("failed to open the address"));
      std::fprintf(f, "%s\n", url.c_str());
      std::fclose(f);
      return {};
    }
#endif
    return on_main([&]() -> VoidResult {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
        return fail(AppError::internal(gerror_text(err, "failed to open the address")));
      return {};
    });
  }

  bool ask_yes_no(const std::string& title, const std::string& message, DialogKind kind) override {
    bool yes = false;
    post_and_wait([&] {
      GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                            : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
      GtkWidget* dlg =
          gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_YES_NO, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
      yes = run_dialog(GTK_DIALOG(dlg)) == GTK_RESPONSE_YES;
      gtk_widget_destroy(dlg);
    });
    return yes;
  }

  Result<std::filesystem::path> app_data_dir() override {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail(AppError::internal("no user data folder"));
    return std::filesystem::path(base) / (ctx_.identifier.empty() ? "com.quorvel.desktop" : ctx_.identifier);
  }

  // A box open in its own loop would keep the main loop from returning: it is closed unanswered,
  // and none opens any more.
  void exit(int code) override {
    exit_code_.store(code);
    leaving_.store(true);
    post([this] {
      for (GtkDialog* d : std::vector<GtkDialog*>(dialogs_)) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
      gtk_main_quit();
    });
  }

  // The new process holds the read end of a pipe whose write end closes when this one ends, and
  // waits for that before its set-up takes the data folder's instance lock.
  void restart() override {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    if (args.empty()) args.push_back(const_cast<char*>("quorvel"));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    std::vector<std::string> env_store;
    if (pipe2(fds, O_CLOEXEC) == 0) {
      fcntl(fds[0], F_SETFD, 0);
      env_store.push_back(std::string(kRestartFdVar) + "=" + std::to_string(fds[0]));
    }
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, kRestartFdVar, std::strlen(kRestartFdVar)) != 0 || (*e)[std::strlen(kRestartFdVar)] != '=')
        env.push_back(*e);
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // The program file's path, not /proc/self/exe: after an update the new file is started, and
    // the process keeps its own name.
    std::string exe = "/proc/self/exe";
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::string t = target.string();
      const std::string deleted = " (deleted)";
      if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
        t.resize(t.size() - deleted.size());
      // Started from an installed version: the version `current` names now.
      t = updater::restart_program(updater::default_install_paths(), t).string();
      if (access(t.c_str(), X_OK) == 0) exe = t;
    }
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), env.data());
    if (rc != 0) std::fprintf(stderr, "failed to restart: %s\n", std::strerror(rc));
    if (fds[0] >= 0) close(fds[0]);
    // fds[1] stays open until the process ends.
    exit(0);
  }

  // ---- called by PendingReply ----
  void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, Json envelope) {
    auto finish = [this, reply, js, envelope = std::move(envelope)]() mutable {
      envelope["keys"] = keys_handed_;
      // The page's JSON.parse turns the text back into the envelope.
      const std::string text = json::dump(envelope);
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    };
    post_to_page(std::move(finish));
  }

 protected:
  // The page's subscriptions when the main thread gets to the event receive it.
  void deliver_to_page(const std::string& event, const Json& payload) override {
    post_to_page([this, event, payload] {
      for (auto& [handler, msg] : builtins_.event_deliveries(event, payload)) {
        msg["keys"] = keys_handed_;
        deliver(handler, msg);
      }
    });
  }

 private:
  static void wait_for_previous_instance() {
    const char* v = std::getenv(kRestartFdVar);
    if (!v) return;
    int fd = std::atoi(v);
    unsetenv(kRestartFdVar);
    if (fd <= 2) return;
    // Bounded, so a stuck predecessor cannot keep the new instance from starting at all.
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    for (int i = 0; i < 100; ++i) {
      if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) break;
    }
    close(fd);
  }

  // The window's default and smallest size: the page's own in CSS pixels, grown by the zoom the web
  // view gives the page for the desktop's text scale (the screen's font resolution, as the engine
  // reads it), and kept inside the monitor's work area. At a change a window at its old default
  // takes the new one, and none stays below the new smallest size.
  void apply_window_sizes(bool first) {
    const auto& wc = ctx_.main_window();
    const double zoom = page_zoom(gdk_screen_get_resolution(gtk_window_get_screen(window_)));
    const WindowSizes s = window_sizes({wc.width, wc.height, wc.min_width, wc.min_height}, zoom, work_area());
    if (!first && s == sizes_) return;
    GdkGeometry hints{};
    hints.min_width = s.min_width;
    hints.min_height = s.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(window_, s.width, s.height);
    if (!first) {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      const bool at_default = w == sizes_.width && h == sizes_.height;
      const int nw = at_default ? s.width : std::max(w, s.min_width);
      const int nh = at_default ? s.height : std::max(h, s.min_height);
      if (nw != w || nh != h) gtk_window_resize(window_, nw, nh);
    }
    sizes_ = s;
  }

  std::optional<Area> work_area() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* m = own ? gdk_display_get_monitor_at_window(display, own) : gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    return Area{r.width, r.height};
  }

  static void on_text_scale_changed(GObject*, GParamSpec*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->window_) self->apply_window_sizes(false);
  }

  template <class F>
  VoidResult on_main(F&& f) {
    VoidResult r;
    post_and_wait([&] {
      try {
        r = f();
      } catch (const std::exception& e) {
        r = fail(AppError::internal(e.what()));
      }
    });
    return r;
  }

  // Every modal box of the shell runs here (main thread), so that exit can close it.
  gint run_dialog(GtkDialog* dlg) {
    if (leaving_.load()) return GTK_RESPONSE_DELETE_EVENT;
    dialogs_.push_back(dlg);
    const gint response = gtk_dialog_run(dlg);
    std::erase(dialogs_, dlg);
    return response;
  }

  // ---- page delivery (main thread) ----
  void deliver(uint64_t callback_id, const Json& value) {
    if (!view_) return;
    std::string script = fmt::format("window.__ipc.deliver({},{})", callback_id, js_json(value));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- page calls (main thread) ----
  void dispatch(const std::string& cmd, Json args, const std::set<std::string>& duplicates,
                const std::shared_ptr<PendingReply>& pending) {
    auto reply = [pending](bool ok, Json v) { pending->answer(ok, std::move(v)); };
    if (cmd.rfind("plugin:", 0) == 0) {
      builtin(cmd, args, reply);
      return;
    }
    bool known = false;
    try {
      known = handlers_.invoke && handlers_.invoke(*this, cmd, std::move(args), duplicates, reply);
    } catch (const std::exception& e) {
      pending->answer(false, Json(fmt::format("command {} failed: {}", cmd, e.what())));
      return;
    }
    if (!known) pending->answer(false, Json(fmt::format("Command {} not found", cmd)));
  }

  void builtin(const std::string& cmd, const Json& args, Reply reply) {
    // Callers reach this only from our own page in the one window (checked on arrival).
    Deliver deliver = [this](uint64_t id, Json v) { post([this, id, v = std::move(v)] { this->deliver(id, v); }); };
    builtins_.call(*this, deliver, Caller{ctx_.main_window().label, true}, cmd, args, std::move(reply));
  }

  // ---- GTK / WebKit callbacks ----
  static gboolean on_loop_started(gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    self->run_setup();
    self->drawing_.log();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_quit_signal(gpointer p) {
    auto* q = static_cast<QuitSignal*>(p);
    q->shell->quit_signal_.store(q->number);
    q->shell->exit(128 + q->number);
    return G_SOURCE_CONTINUE;
  }

  struct TaskQueue {
    GtkShell* shell;
    gint priority;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
  };

  void enqueue(TaskQueue& q, std::function<void()> fn) {
    {
      std::lock_guard lk(queue_mu_);
      q.tasks.push_back(std::move(fn));
      if (q.scheduled) return;
      q.scheduled = true;
    }
    g_idle_add_full(q.priority, &GtkShell::on_drain, &q, nullptr);
  }

  static gboolean on_drain(gpointer p) {
    auto* q = static_cast<TaskQueue*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(q->shell->queue_mu_);
      batch.swap(q->tasks);
      q->scheduled = false;
    }
    for (auto& fn : batch) run_task(fn);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    webkit_script_message_reply_ref(reply);
    // Parsed before the origin check only to name the command in the refusal.
    std::string text;
    if (jsc_value_is_string(value)) {
      gchar* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    // Strict, so that keys sent twice reach the commands' decoders.
    CallMessage call = read_call(text, true);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto pending = std::make_shared<PendingReply>(self, call.cmd, reply, js);

    // The message carries no sender origin, so the view's current address decides.
    if (!self->view_ || !is_our_uri(webkit_web_view_get_uri(self->view_))) {
      pending->answer(false, Json("calls are only accepted from the program's own page"));
      return TRUE;
    }
    if (call.refusal) {
      pending->answer(false, Json(*call.refusal));
      return TRUE;
    }
    try {
      self->dispatch(call.cmd, std::move(call.args), call.duplicates, pending);
    } catch (const std::exception& e) {
      guarded([&] { pending->answer(false, Json(fmt::format("command {} failed: {}", call.cmd, e.what()))); });
    } catch (...) {
      guarded([&] { pending->answer(false, Json(fmt::format("command {} failed", call.cmd))); });
    }
    return TRUE;
  }

  // Serves only the embedded table, and only on our own host.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    const char* raw_path = parsed ? g_uri_get_path(parsed) : nullptr;
    tl::expected<context::ServedAsset, std::string> served =
        serve_page_file(self->ctx_, host ? host : "", raw_path ? raw_path : "");
    if (parsed) g_uri_unref(parsed);
    if (served) {
      try {
        respond(request, std::move(*served));
        return;
      } catch (const std::exception& e) {
        served = tl::unexpected(std::string(e.what()));
      } catch (...) {
        served = tl::unexpected(std::string("unknown exception"));
      }
      guarded([&] {
        logging::warn("quorvel_desktop_lib::shell", "shell.asset.failed",
                      {{"path", std::string(uri ? uri : "")}, {"error", served.error()}});
      });
    }
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }

  // Answers `request` with the file; may throw only before the request is finished.
  static void respond(WebKitURISchemeRequest* request, context::ServedAsset served) {
    // The stream owns the decompressed bytes.
    auto* body = new std::string(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_content_type(resp, served.mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    if (served.csp) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", served.csp->c_str());
      webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    // A new document has new callback ids; the old page's subscriptions would reach wrong handlers.
    // It counts its keys from none.
    if (ev != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkShell*>(p);
    self->builtins_.reset_page();
    self->keys_handed_ = 0;
    self->recent_presses_.clear();
  }

  // Every press the view takes on to the page. The engine hands a press the page left unhandled
  // back to GTK as a copy of the same event, which is not counted again.
  static gboolean on_view_key_press(GtkWidget*, GdkEventKey* e, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    const HandedPress press{e->time, e->hardware_keycode, e->keyval, e->state};
    auto& recent = self->recent_presses_;
    if (std::find(recent.begin(), recent.end(), press) != recent.end()) return FALSE;
    if (recent.size() == kRecentPresses) recent.pop_front();
    recent.push_back(press);
    ++self->keys_handed_;
    return FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->handlers_.window_event)
      guarded([&] {
        self->handlers_.window_event(*self, self->ctx_.main_window().label,
                                     WindowEvent{WindowEventKind::Focused, true});
      });
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->handlers_.window_event)
      guarded([&] {
        self->handlers_.window_event(*self, self->ctx_.main_window().label,
                                     WindowEvent{WindowEventKind::Focused, false});
      });
    return FALSE;
  }

  // Closing the only window ends the program, as with no window left there is nothing to show.
  static void on_window_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    self->has_window_ = false;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->builtins_.reset_page();
    self->exit(0);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->ctx_.product_name.c_str());
    webkit_application_info_set_version(info, QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
  }

  // The driver drives the one main view.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
    return static_cast<GtkShell*>(p)->view_;
  }

  const std::thread::id main_thread_;
  std::vector<std::string> argv_;
  bool automation_ = false;
  context::AppContext ctx_;

  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  WindowSizes sizes_;  // as last set on the window
  std::atomic<bool> has_window_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> leaving_{false};
  std::vector<GtkDialog*> dialogs_;  // open in their own loops, innermost last

  struct QuitSignal {
    GtkShell* shell;
    int number;
  };
  QuitSignal quit_signals_[2] = {{this, SIGTERM}, {this, SIGINT}};
  std::atomic<int> quit_signal_{0};

  std::mutex queue_mu_;
  TaskQueue main_queue_{this, G_PRIORITY_DEFAULT};
  TaskQueue page_queue_{this, GDK_PRIORITY_EVENTS + 1};

  // Key presses the view handed to the page's document (main thread), sent with every answer and
  // event: the page's bridge holds a message until it has seen them.
  struct HandedPress {
    guint32 time;
    guint16 code;
    guint keyval;
    guint state;
    bool operator==(const HandedPress&) const = default;
  };
  static constexpr size_t kRecentPresses = 64;
  uint64_t keys_handed_ = 0;
  std::deque<HandedPress> recent_presses_;

  Builtins builtins_;

  gtk::Tray tray_;
  gtk::CaretRest caret_rest_;
  // How the web view draws, found out while the program starts.
  gtk::DrawingChoice drawing_;
  gtk::X11HotKey hotkey_;
};

void PendingReply::answer(bool ok, Json value) {
  if (answered.exchange(true)) return;
  Json env;
  env["ok"] = ok;
  env[ok ? "value" : "error"] = std::move(value);
  shell->send_reply(reply, js, std::move(env));
}

PendingReply::~PendingReply() {
  if (!answered.load()) answer(false, Json(fmt::format("command {} gave no answer", cmd)));
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace quorvel::shell

/*
 * Runs the windowless shell: run_loop runs set-up, signals on_ready, then takes posted tasks off a
 * mutex-guarded queue one at a time until exit is called. Desktop requests are recorded rather
 * than performed. Window actions and tray state change inside post_and_wait, so they happen on the
 * loop thread, while URLs and dialogs are appended under the queue mutex. Each tray change bumps a
 * counter under its own mutex, and wait_tray sleeps on it. Test hooks such as press_shortcut and
 * click_menu drive the installed handlers on the loop thread.
 */
#include "headless_shell.h"

#include <cstring>

#include "../../context/context.h"

namespace quorvel::shell {

// main_id_ starts as the constructing thread; run_loop replaces it with whichever thread enters
// the loop.
HeadlessShell::HeadlessShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  main_id_ = std::this_thread::get_id();
}

VoidResult HeadlessShell::build(const context::AppContext& ctx) {
  // builtins_ is given the copy held by this shell, not the caller's object.
  ctx_ = std::make_shared<context::AppContext>(ctx);
  builtins_.set_context(*ctx_);
  return {};
}

int HeadlessShell::run_loop() {
  // Set again here because tests run the loop on a thread other than the constructor's, and
  // on_main_thread compares against this id.
  main_id_ = std::this_thread::get_id();
  run_setup();
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      // Exit is checked before the queue, so tasks still queued when exit arrives are dropped
      // rather than run.
      cv_.wait(lk, [&] { return exiting_ || !tasks_.empty(); });
      if (exiting_) return exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so it can post further tasks without blocking on mu_.
    run_task(task);
  }
}

void HeadlessShell::exit(int code) {
  std::lock_guard lk(mu_);
  // Only the first code counts: exit(3) followed by exit(5) makes run_loop return 3.
  if (!exiting_) {
    exiting_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(fn));
  cv_.notify_all();
}

void HeadlessShell::deliver_to_page(const std::string& event, const Json& payload) {
  // on_emit runs on the emitting thread, while the page delivery below is queued.
  if (on_emit) on_emit(event, payload);
  // As in the window: the page's subscriptions when the loop gets to the event receive it.
  post([this, event, payload] {
    // event and payload are captured by value because the task runs after this call has returned.
    for (auto& [handler, msg] : builtins_.event_deliveries(event, payload))
      if (on_deliver) on_deliver(handler, msg);
  });
}

VoidResult HeadlessShell::window_show() {
  // The reference captures stay valid because post_and_wait blocks until the task has run.
  post_and_wait([&] { window_actions_.push_back("show"); });
  return {};
}
VoidResult HeadlessShell::window_unminimize() {
  post_and_wait([&] { window_actions_.push_back("unminimize"); });
  return {};
}
VoidResult HeadlessShell::window_set_focus() {
  post_and_wait([&] { window_actions_.push_back("focus"); });
  return {};
}

VoidResult HeadlessShell::decode_png(const Image& img) {
  {
    std::lock_guard lk(tray_mu_);
    // A text set with fail_png_decoding takes precedence over the signature check.
    if (!decode_error_.empty()) return fail(AppError::internal(decode_error_));
  }
  // Only the eight-byte signature is checked; the rest of the data is never read.
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!img.data || img.size < 8 || std::memcmp(img.data, sig, 8) != 0)
    return fail(AppError::internal("Format error decoding Png: Invalid PNG signature."));
  return {};
}

VoidResult HeadlessShell::tray_create(const std::string& id, const Image& icon, const std::string& tooltip,
                                      const Menu& menu, MenuEventHandler on_menu) {
  // Never fails. A second call overwrites the recorded tray but keeps its menus_set count.
  post_and_wait([&] {
    tray_.created = true;
    tray_.id = id;
    tray_.icon_size = icon.size;
    tray_.tooltip = tooltip;
    tray_.menu = menu;
    tray_.on_menu = std::move(on_menu);
    tray_changed();
  });
  return {};
}
VoidResult HeadlessShell::tray_set_icon(const Image& icon) {
  post_and_wait([&] {
    tray_.icon_size = icon.size;
    tray_changed();
  });
  return {};
}
VoidResult HeadlessShell::tray_set_tooltip(const std::string& tooltip) {
  post_and_wait([&] {
    tray_.tooltip = tooltip;
    tray_changed();
  });
  return {};
}
VoidResult HeadlessShell::tray_set_menu(const Menu& menu) {
  post_and_wait([&] {
    tray_.menu = menu;
    // menus_set counts only set_menu calls, not the menu given at creation.
    ++tray_.menus_set;
    tray_changed();
  });
  return {};
}

void HeadlessShell::tray_changed() {
  std::lock_guard lk(tray_mu_);
  ++tray_changes_;
  tray_cv_.notify_all();
}

bool HeadlessShell::wait_tray(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The tray and the change count are read together on the loop thread. A change after this
    // snapshot makes the count differ and wakes the wait, and a change before it is already in j.
    // Once the deadline passes with no further change, the result is false without another check
    // of pred.
    uint64_t seen = 0;
    Json j;
    post_and_wait([&] {
      j = tray_json();
      std::lock_guard lk(tray_mu_);
      seen = tray_changes_;
    });
    if (pred(j)) return true;
    std::unique_lock lk(tray_mu_);
    if (!tray_cv_.wait_until(lk, deadline, [&] { return tray_changes_ != seen; })) return false;
  }
}

VoidResult HeadlessShell::register_shortcut(const Shortcut& s) {
  // A text from fail_shortcut_registration makes every registration fail. Otherwise the last
  // shortcut replaces any earlier one.
  if (shortcut_error_) return fail(AppError::internal(*shortcut_error_));
  shortcut_ = s;
  return {};
}

VoidResult HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lk(mu_);
  urls_.push_back(url);
  return {};
}

bool HeadlessShell::ask_yes_no(const std::string& title, const std::string& message, DialogKind kind) {
  std::lock_guard lk(mu_);
  Json d = Json::object();
  d["title"] = title;
  d["message"] = message;
  d["kind"] = kind == DialogKind::Warning ? "warning" : kind == DialogKind::Error ? "error" : "info";
  dialogs_.push_back(d);
  // Every dialog is recorded and gets the same preset answer, which is true unless
  // set_dialog_answer changed it.
  return dialog_answer_;
}

void HeadlessShell::press_shortcut() {
  post_and_wait([&] {
    // Does nothing without both a registered shortcut and a shortcut handler. Otherwise the
    // handler sees Pressed and then Released inside the same task.
    if (!shortcut_ || !handlers_.shortcut) return;
    handlers_.shortcut(*this, *shortcut_, ShortcutState::Pressed);
    handlers_.shortcut(*this, *shortcut_, ShortcutState::Released);
  });
}

void HeadlessShell::focus_main_window() {
  post_and_wait([&] {
    if (handlers_.window_event) handlers_.window_event(*this, "main", WindowEvent{WindowEventKind::Focused, true});
  });
}

void HeadlessShell::click_menu(const std::string& id) {
  post_and_wait([&] {
    if (tray_.on_menu) tray_.on_menu(*this, id);
  });
}

void HeadlessShell::invoke(const std::string& cmd, Json args, std::set<std::string> duplicates, Reply reply) {
  post([this, cmd, args = std::move(args), duplicates = std::move(duplicates), reply = std::move(reply)]() mutable {
    // Names starting with "plugin:" go to the built-ins, and their later deliveries are posted
    // again, so on_deliver runs on the loop thread.
    if (cmd.rfind("plugin:", 0) == 0) {
      Deliver deliver = [this](uint64_t id, Json v) {
        post([this, id, v = std::move(v)] {
          if (on_deliver) on_deliver(id, v);
        });
      };
      builtins_.call(*this, deliver, Caller{}, cmd, args, std::move(reply));
      return;
    }
    // Any other name goes to the installed invoke handler. If there is no handler, or it returns
    // false, the reply is an error such as "Command greet not found".
    if (!handlers_.invoke || !handlers_.invoke(*this, cmd, std::move(args), duplicates, reply))
      reply(false, Json("Command " + cmd + " not found"));
  });
}

// A separator carries only its kind; a submenu adds its children under "items", recursively.
Json menu_json(const Menu& m) {
  Json arr = Json::array();
  for (const auto& it : m) {
    Json j = Json::object();
    j["kind"] = it.kind == MenuItem::Kind::Item        ? "item"
                : it.kind == MenuItem::Kind::Separator ? "separator"
                                                       : "submenu";
    if (it.kind != MenuItem::Kind::Separator) {
      j["id"] = it.id;
      j["label"] = it.label;
      j["enabled"] = it.enabled;
      if (it.accelerator) j["accelerator"] = *it.accelerator;
    }
    if (it.kind == MenuItem::Kind::Submenu) j["items"] = menu_json(it.children);
    arr.push_back(j);
  }
  return arr;
}

// Reads tray_ without a lock; wait_tray calls it through post_and_wait so that it runs on the loop
// thread.
Json HeadlessShell::tray_json() const {
  Json j = Json::object();
  j["created"] = tray_.created;
  j["id"] = tray_.id;
  j["iconSize"] = tray_.icon_size;
  j["tooltip"] = tray_.tooltip;
  j["menu"] = menu_json(tray_.menu);
  j["menusSet"] = tray_.menus_set;
  return j;
}

// Copies under the lock, so the caller gets a snapshot that later open_url calls leave unchanged.
Json HeadlessShell::opened_urls() const {
  std::lock_guard lk(mu_);
  Json a = Json::array();
  for (const auto& u : urls_) a.push_back(u);
  return a;
}

Json HeadlessShell::dialogs() const {
  std::lock_guard lk(mu_);
  return dialogs_;
}

Json HeadlessShell::window_actions() const { return window_actions_; }

}  // namespace quorvel::shell

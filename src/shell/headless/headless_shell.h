// A shell with no window: the loop runs posted tasks on the thread that calls run_loop(); it records
// what the host asks of the desktop (events, tray, opened URLs, dialogs) so tests can inspect it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "../builtins.h"
#include "../shell.h"

namespace quorvel::shell {

// A menu as the harness shows it: kind, id, label, enabled, accelerator and submenu items.
Json menu_json(const Menu& m);

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::filesystem::path data_dir);

  // Shell
  VoidResult build(const context::AppContext& ctx) override;
  int run_loop() override;

  // AppHandle
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  bool has_main_window() override { return has_window_.load(); }
  VoidResult window_show() override;
  VoidResult window_unminimize() override;
  VoidResult window_set_focus() override;
  VoidResult decode_png(const Image& img) override;
  VoidResult tray_create(const std::string& id, const Image& icon, const std::string& tooltip, const Menu& menu,
                         MenuEventHandler on_menu) override;
  VoidResult tray_set_icon(const Image& icon) override;
  VoidResult tray_set_tooltip(const std::string& tooltip) override;
  VoidResult tray_set_menu(const Menu& menu) override;
  VoidResult register_shortcut(const Shortcut& s) override;
  VoidResult open_url(const std::string& url) override;
  bool ask_yes_no(const std::string& title, const std::string& message, DialogKind kind) override;
  Result<std::filesystem::path> app_data_dir() override { return data_dir_; }
  void exit(int code) override;
  void restart() override { exit(0); }

  // Test hooks.
  // Every emission, after the host listeners had it.
  std::function<void(const std::string& event, const Json& payload)> on_emit;
  std::function<void()> on_ready;  // after set-up succeeded
  void press_shortcut();           // one press and release of the registered shortcut
  void focus_main_window();        // the main window gains focus
  void click_menu(const std::string& id);
  // Values the shell hands to page callbacks (event messages, channel messages), in order.
  std::function<void(uint64_t callback, const Json& value)> on_deliver;
  // A page call, delivered on the loop; "plugin:" names go to the built-ins as from the window "main".
  void invoke(const std::string& cmd, Json args, std::set<std::string> duplicates, Reply reply);
  Json tray_json() const;  // on the loop's thread
  // Waits until `pred` holds for the tray (as tray_json shows it), re-checking after each change.
  bool wait_tray(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout);
  Json opened_urls() const;
  Json dialogs() const;
  Json window_actions() const;
  void set_dialog_answer(bool yes) { dialog_answer_ = yes; }
  void close_main_window() { has_window_ = false; }
  void fail_shortcut_registration(std::string text) { shortcut_error_ = std::move(text); }
  // From now on every PNG fails to decode with this text (empty: decoding works again).
  void fail_png_decoding(std::string text) {
    std::lock_guard lk(tray_mu_);
    decode_error_ = std::move(text);
  }

 protected:
  void deliver_to_page(const std::string& event, const Json& payload) override;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<context::AppContext> ctx_;
  Builtins builtins_;
  std::thread::id main_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool exiting_ = false;
  int exit_code_ = 0;

  struct Tray {
    bool created = false;
    std::string id;
    size_t icon_size = 0;
    std::string tooltip;
    Menu menu;
    uint64_t menus_set = 0;  // menu replacements since creation
    MenuEventHandler on_menu;
  } tray_;
  // Counts tray changes so wait_tray can sleep until the next one.
  std::mutex tray_mu_;
  std::condition_variable tray_cv_;
  uint64_t tray_changes_ = 0;
  std::string decode_error_;
  void tray_changed();
  std::optional<Shortcut> shortcut_;
  std::optional<std::string> shortcut_error_;
  std::vector<std::string> urls_;
  Json dialogs_ = Json::array();
  Json window_actions_ = Json::array();
  bool dialog_answer_ = true;
  std::atomic<bool> has_window_{true};
};

}  // namespace quorvel::shell

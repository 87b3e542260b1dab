// Our own small desktop shell: what the host logic needs of the window, the page bridge, the tray,
// the global shortcut, the opener, dialogs and the path service. The GTK backend (shell/gtk) and
// the headless test backend (shell/headless) implement it; host logic sees only this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "../context/serve.h"
#include "../error.h"
#include "../json.h"

namespace quorvel::context {
struct AppContext;
}

namespace quorvel::shell {

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // display text only, e.g. "CmdOrControl+Shift+0"
  std::vector<MenuItem> children;          // submenu entries
};
using Menu = std::vector<MenuItem>;

// An embedded PNG image (bytes as stored in the program).
struct Image {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// The global shortcut as the service compares it.
struct Shortcut {
  uint32_t modifiers = 0;  // Shift 0x0200 | Super 0x2000
  uint32_t key = 0;        // index in the key enumeration; Digit0 = 5
  uint32_t id = 0;         // modifiers << 16 | key
  bool operator==(const Shortcut&) const = default;
};
enum class ShortcutState { Pressed, Released };

enum class WindowEventKind { Focused, Other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  bool focused = false;
};

enum class DialogKind { Info, Warning, Error };

class AppHandle;

// One page call: answered exactly once with ok=true and the value, or ok=false and the error value.
using Reply = std::function<void(bool ok, Json value)>;
// Returns false when the name is not one of the program's commands (the shell refuses the call).
// `duplicates` lists the keys the page sent twice inside `args` ("<pointer>\n<key>", rooted at args).
using InvokeHandler = std::function<bool(AppHandle&, const std::string& cmd, Json args,
                                         const std::set<std::string>& duplicates, Reply reply)>;
// Set-up's failure is a display text that the shell embeds in its fatal message.
using SetupResult = tl::expected<void, std::string>;
using SetupHandler = std::function<SetupResult(AppHandle&)>;
using WindowEventHandler = std::function<void(AppHandle&, const std::string& label, const WindowEvent&)>;
using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;
using MenuEventHandler = std::function<void(AppHandle&, const std::string& item_id)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to host listeners and to the page. `payload` is null for events without one. The host
  // listeners run first, on the emitting thread; one that throws is logged and the other listeners
  // and the page still get the event. Never throws: a failure is logged.
  void emit(const std::string& event, const Json& payload) noexcept;
  using ListenerId = uint64_t;
  ListenerId listen(const std::string& event, std::function<void(const Json&)> fn);
  void unlisten(ListenerId id);

  // Main-thread marshalling. post_and_wait runs fn on the main thread (inline when called there) and
  // waits for it; an exception fn throws is caught on the main thread and rethrown to the caller.
  virtual void post(std::function<void()> fn) = 0;
  void post_and_wait(std::function<void()> fn);
  virtual bool on_main_thread() const = 0;

  // The window "main". Each call runs on the main thread; callers on other threads wait.
  virtual bool has_main_window() = 0;
  virtual VoidResult window_show() = 0;
  virtual VoidResult window_unminimize() = 0;
  virtual VoidResult window_set_focus() = 0;

  // Tray icon "main". decode_png checks that an image decodes (error text of the decoder).
  virtual VoidResult decode_png(const Image& img) = 0;
  virtual VoidResult tray_create(const std::string& id, const Image& icon, const std::string& tooltip, const Menu& menu,
                                 MenuEventHandler on_menu) = 0;
  virtual VoidResult tray_set_icon(const Image& icon) = 0;
  virtual VoidResult tray_set_tooltip(const std::string& tooltip) = 0;
  virtual VoidResult tray_set_menu(const Menu& menu) = 0;

  // Global shortcut service; the handler is installed when the shell is built.
  virtual VoidResult register_shortcut(const Shortcut& s) = 0;

  // Opens an address in the default browser (no shell involved). Error: the opener's text.
  virtual VoidResult open_url(const std::string& url) = 0;

  // Native message box with Yes/No buttons; true for "Yes".
  virtual bool ask_yes_no(const std::string& title, const std::string& message, DialogKind kind) = 0;

  // The per-user application data folder for the application identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Ends the event loop with this exit code (the process then exits at once).
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Managed state: one value per type; a second registration is ignored.
  template <class T>
  void manage(std::shared_ptr<T> v) {
    std::lock_guard lk(state_mu_);
    states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(v)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  // The backend's part of emit, after the host listeners: hands the event to the page's
  // subscriptions, in the order of emission, without waiting for the main thread.
  virtual void deliver_to_page(const std::string& event, const Json& payload) = 0;

 private:
  struct Listener {
    std::string event;
    std::function<void(const Json&)> fn;
  };
  std::vector<std::function<void(const Json&)>> listeners_of(const std::string& event) const;

  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex listeners_mu_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
};

// What run() installs before the shell is built.
struct Handlers {
  SetupHandler setup;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  ShortcutHandler shortcut;
};

// The answer to the window's request for a page file: served from the embedded table on our own
// host ("localhost") only. Never throws: what goes wrong on the way is logged and answered as an
// error text, so nothing unwinds into the web view's request callback.
tl::expected<context::ServedAsset, std::string> serve_page_file(
    const context::AppContext& ctx, std::string_view host, std::string_view raw_path,
    const std::function<std::string()>& new_nonce = context::random_nonce) noexcept;

// A shell backend: build it with the context, then run its event loop on the main thread. The loop
// calls setup once it has started; run_loop returns the loop's exit code.
class Shell : public AppHandle {
 public:
  void install(Handlers h) { handlers_ = std::move(h); }
  virtual VoidResult build(const context::AppContext& ctx) = 0;
  virtual int run_loop() = 0;

 protected:
  // Runs the set-up handler, on the loop's thread before anything else. A failure, returned or
  // thrown, ends the process at once with the fatal message on stderr.
  void run_setup();
  // Runs one posted task on the loop; what it throws is logged and the loop goes on.
  static void run_task(const std::function<void()>& task) noexcept;

  Handlers handlers_;
};

}  // namespace quorvel::shell

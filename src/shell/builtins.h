// The shell's built-in commands ("plugin:<plugin>|<command>") as the page calls them, shared by the
// GTK and the headless shell: the permission check, event subscriptions, the application queries,
// message dialogs, restart, the URL opener and the updater with its progress channel. Also the
// reading of a call's message, which the window's bridge and the harness share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../json.h"
#include "../updater/updater.h"
#include "shell.h"

namespace quorvel::shell {

// Hands a value to the page callback `id`; callable from any thread, keeps the order of calls.
using Deliver = std::function<void(uint64_t id, Json value)>;

// Who is calling: the window's label and whether the calling document is one of our own pages.
struct Caller {
  std::string window = "main";
  bool local_page = true;
};

// One call as its message {"cmd": name, "args": {...}} carries it; the arguments' nesting is
// counted from the arguments themselves, not from the message around them.
struct CallMessage {
  Json envelope;  // the message's object as read (args taken out); null when the text holds none
  std::string cmd;
  Json args = Json::object();
  std::set<std::string> duplicates;    // keys sent twice inside args, rooted at args
  std::optional<std::string> refusal;  // why the call cannot be made, as the caller answers it
};
// With `name_required` a missing or empty name is refused too; otherwise it reads as "".
CallMessage read_call(std::string_view text, bool name_required);

class Builtins {
 public:
  // The context must outlive this object.
  void set_context(const context::AppContext& ctx) { ctx_ = &ctx; }

  // Runs `cmd` (a "plugin:" name) when the allow-list grants it to the caller; answers once, the
  // refusals and failures as plain texts. The updater is the managed `updater::Updater` state.
  void call(AppHandle& app, const Deliver& deliver, const Caller& caller, const std::string& cmd, const Json& args,
            Reply reply);

  // The built-in commands this shell carries out, by their full names; `call` refuses every other
  // name the allow-list grants as not supported.
  static std::set<std::string> provided();

  // The page callbacks subscribed to `event`, each with the message it is to receive.
  std::vector<std::pair<uint64_t, Json>> event_deliveries(const std::string& event, const Json& payload) const;
  // A new document has new callback ids: subscriptions and offered updates of the old one end.
  void reset_page();

 private:
  // One call as a provider of the table gets it.
  struct Call {
    AppHandle& app;
    const Deliver& deliver;
    const Json& args;
    Reply& reply;
  };
  using Provider = void (*)(Builtins&, Call&);
  // The one list of provided commands, which both `call` and `provided` read.
  static const std::vector<std::pair<std::string_view, Provider>>& table();

  struct Subscription {
    std::string event;
    uint64_t handler;
  };
  void listen(const Json& args, const Reply& reply);
  void unlisten(const Json& args, const Reply& reply);
  void dialog_message(AppHandle& app, const Json& args, Reply reply);
  void open_url(AppHandle& app, const Json& args, const Reply& reply);
  void update_check(AppHandle& app, Reply reply);
  void update_install(AppHandle& app, const Deliver& deliver, const Json& args, Reply reply);

  const context::AppContext* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::map<uint64_t, Subscription> subscriptions_;
  uint64_t next_subscription_ = 1;
  std::map<uint64_t, updater::Release> releases_;  // offered updates by resource id
  uint64_t next_rid_ = 1;
  bool installing_ = false;
};

}  // namespace quorvel::shell

/*
 * Carries out the page's built-in commands and reads the call messages that reach them. read_call
 * turns a JSON text into a command name and an argument object, or into a refusal. Builtins::call
 * checks the allow-list and then dispatches through one static table of providers. One mutex
 * guards the event subscriptions, the offered update releases and the install flag, because the
 * dialog, the update check and the install answer from threads started with Runtime::spawn. An
 * update check must offer a release before download_and_install can name it by its resource id.
 */
#include "builtins.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "../context/context.h"
#include "../runtime.h"

namespace quorvel::shell {
namespace {

// Accepts only ASCII letters, digits and the characters - / : _, one or more of them, so a name
// with a space or a non-ASCII letter is refused.
bool valid_event_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
          c == ':' || c == '_'))
      return false;
  return true;
}

// Answers the refusal when the arguments did not decode; true when the call must stop.
bool refused(const json::ObjectReader& args, const Reply& reply) {
  // The reader keeps the first refusal as its error text, and that text becomes the whole answer.
  if (args.ok()) return false;
  reply(false, Json(*args.error()));
  return true;
}

// The rid is how the page later names this release to download_and_install. An empty date or body
// is sent as null, not "".
Json release_json(uint64_t rid, const updater::Release& r) {
  Json j = Json::object();
  j["rid"] = rid;
  j["currentVersion"] = r.current_version;
  j["version"] = r.version;
  j["date"] = r.date.empty() ? Json(nullptr) : Json(r.date);
  j["body"] = r.body.empty() ? Json(nullptr) : Json(r.body);
  j["rawJson"] = r.raw_json;
  return j;
}

Json progress_message(const updater::Progress& p) {
  Json m = Json::object();
  // Started carries the content length, or null when unknown. Progress carries the chunk size.
  // Finished carries no data member at all.
  switch (p.kind) {
    case updater::Progress::Kind::Started:
      m["event"] = "Started";
      m["data"] = Json{{"contentLength", p.content_length ? Json(*p.content_length) : Json(nullptr)}};
      break;
    case updater::Progress::Kind::Progress:
      m["event"] = "Progress";
      m["data"] = Json{{"chunkLength", p.chunk_length}};
      break;
    case updater::Progress::Kind::Finished: m["event"] = "Finished"; break;
  }
  return m;
}

// Shared by the check and the install, which both answer with it when no updater state is managed.
constexpr const char* kNoUpdater = "updates are not available: this build of Quorvel has no updater";

}  // namespace

// The checks run in order: a text that is not JSON, a value that is not an object, or a refusal
// inside any member other than args refuses the whole call. After that, a cmd that is not a
// string, a required but empty name, a refusal inside args, or args that is not an object are
// refused. Null or absent args leave the empty object.
CallMessage read_call(std::string_view text, bool name_required) {
  constexpr const char* kNotACall = "invalid call: expected {cmd, args}";
  CallMessage c;
  auto refuse = [&c](std::string why) {
    c.refusal = std::move(why);
    // Moves the message out with its refusal set, so every early return hands back the partly
    // filled result.
    return std::move(c);
  };
  auto doc = json::parse_envelope(text);
  if (!doc) return refuse("invalid call: " + doc.error().text());
  if (!doc->doc.value.is_object()) return refuse(kNotACall);
  c.envelope = std::move(doc->doc.value);
  const auto& refused = doc->refused_member;
  if (refused && *refused != "args") return refuse("invalid call: " + doc->refusal);
  if (auto cmd = c.envelope.find("cmd"); cmd != c.envelope.end()) {
    if (!cmd->is_string()) return refuse(kNotACall);
    c.cmd = cmd->get<std::string>();
  }
  if (name_required && c.cmd.empty()) return refuse(kNotACall);
  // The args refusal is reported only after the name is known, so its message can name the
  // command.
  if (refused) return refuse(fmt::format("invalid args for command {}: {}", c.cmd, doc->refusal));
  if (auto args = c.envelope.find("args"); args != c.envelope.end() && !args->is_null()) {
    if (!args->is_object()) return refuse(fmt::format("invalid args for command {}: expected an object", c.cmd));
    c.args = std::move(*args);
  }
  // Duplicate keys are rerooted at /args, so their paths count from the arguments, not the
  // envelope.
  c.duplicates = json::sub_duplicates(doc->doc.duplicates, "/args");
  return c;
}

void Builtins::call(AppHandle& app, const Deliver& deliver, const Caller& caller, const std::string& cmd,
                    const Json& args, Reply reply) {
  // Without a context or an allow-list, every command is refused before any lookup.
  if (!ctx_ || !ctx_->allow_list) return reply(false, Json("the shell has no application context"));
  // The permission check runs before the table lookup. An ungranted name answers "not allowed"
  // even when it is provided, and only a granted one can reach "not supported".
  if (auto refusal = context::check_builtin(*ctx_->allow_list, cmd, caller.window, caller.local_page))
    return reply(false, Json(*refusal));

  for (const auto& [name, run] : table())
    if (name == cmd) {
      Call c{app, deliver, args, reply};
      return run(*this, c);
    }
  // Granted, but nothing of the page uses it, so the program does not provide it.
  reply(false, Json(fmt::format("Command {} is not supported by Quorvel", cmd)));
}

const std::vector<std::pair<std::string_view, Builtins::Provider>>& Builtins::table() {
  // Built once on first use. The lambdas capture nothing, so they convert to the plain function
  // pointer Provider. The dialog and the updater providers take the reply by move because they
  // answer later from another thread; the others answer before returning.
  static const std::vector<std::pair<std::string_view, Provider>> table = {
      {"plugin:event|listen", [](Builtins& b, Call& c) { b.listen(c.args, c.reply); }},
      {"plugin:event|unlisten", [](Builtins& b, Call& c) { b.unlisten(c.args, c.reply); }},
      {"plugin:app|version", [](Builtins& b, Call& c) { c.reply(true, Json(b.ctx_->version)); }},
      {"plugin:app|name", [](Builtins& b, Call& c) { c.reply(true, Json(b.ctx_->product_name)); }},
      {"plugin:app|identifier", [](Builtins& b, Call& c) { c.reply(true, Json(b.ctx_->identifier)); }},
      {"plugin:dialog|message", [](Builtins& b, Call& c) { b.dialog_message(c.app, c.args, std::move(c.reply)); }},
      {"plugin:opener|open_url", [](Builtins& b, Call& c) { b.open_url(c.app, c.args, c.reply); }},
      {"plugin:process|restart",
       [](Builtins&, Call& c) {
         // The answer is sent before the restart, so the page receives it.
         c.reply(true, Json(nullptr));
         c.app.restart();
       }},
      {"plugin:updater|check", [](Builtins& b, Call& c) { b.update_check(c.app, std::move(c.reply)); }},
      {"plugin:updater|download_and_install",
       [](Builtins& b, Call& c) { b.update_install(c.app, c.deliver, c.args, std::move(c.reply)); }},
  };
  return table;
}

std::set<std::string> Builtins::provided() {
  std::set<std::string> names;
  // Reads the same table as call, so the two cannot disagree on what is provided.
  for (const auto& [name, run] : table()) names.emplace(name);
  return names;
}

void Builtins::listen(const Json& args, const Reply& reply) {
  auto a = json::ObjectReader::command_args("listen", args);
  auto event = a.req_string("event");
  // Checked only when reading succeeded so far, which keeps the first refusal and makes
  // dereferencing `event` valid.
  if (a.ok() && !valid_event_name(*event))
    a.refuse("event", "event names may hold only letters, digits, '-', '/', ':' and '_'");
  // The target must be an object, but it is not stored: delivery matches on the event name only.
  if (auto target = a.opt_any("target"); target && !target->is_object())
    a.refuse("target", "expected an object such as {\"kind\":\"Any\"}");
  auto handler = a.req_u64("handler");
  // Returns before any optional is dereferenced; after this, event and handler are present.
  if (refused(a, reply)) return;
  std::lock_guard lk(mu_);
  // Subscription ids start at 1 and rise under the lock, so two listens never share an id.
  uint64_t id = next_subscription_++;
  subscriptions_.emplace(id, Subscription{*event, *handler});
  reply(true, Json(id));
}

void Builtins::unlisten(const Json& args, const Reply& reply) {
  auto a = json::ObjectReader::command_args("unlisten", args);
  auto event = a.req_string("event");
  auto id = a.req_u64("eventId");
  if (refused(a, reply)) return;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(*id);
    // Erases only when the id belongs to the named event. An unknown id or a mismatched name still
    // answers success with null.
    if (it != subscriptions_.end() && it->second.event == *event) subscriptions_.erase(it);
  }
  reply(true, Json(nullptr));
}

std::vector<std::pair<uint64_t, Json>> Builtins::event_deliveries(const std::string& event, const Json& payload) const {
  std::vector<std::pair<uint64_t, Json>> out;
  std::lock_guard lk(mu_);
  // The map is ordered by subscription id, so the deliveries come out in ascending id order. The
  // first element of each pair is the page's handler id, not the subscription id.
  for (const auto& [id, sub] : subscriptions_) {
    if (sub.event != event) continue;
    Json msg = Json::object();
    msg["event"] = event;
    msg["id"] = id;
    msg["payload"] = payload;
    out.emplace_back(sub.handler, std::move(msg));
  }
  return out;
}

// The counters and the install flag are kept, so ids from the old page are never reused and a
// running install stays guarded.
void Builtins::reset_page() {
  std::lock_guard lk(mu_);
  subscriptions_.clear();
  releases_.clear();
}

void Builtins::dialog_message(AppHandle& app, const Json& args, Reply reply) {
  auto a = json::ObjectReader::command_args("message", args);
  // A missing message becomes "" here, but the reader has already recorded the refusal, and the
  // call stops before showing anything.
  std::string message = a.req_string("message").value_or("");
  std::string title = a.opt_string("title").value_or(ctx_->product_name);
  std::string kind = a.opt_string("kind").value_or("info");
  std::string buttons = a.opt_string("buttons").value_or("");
  DialogKind k = DialogKind::Info;
  // The kind is judged only if the arguments read cleanly, so an earlier refusal keeps its text.
  if (a.ok()) {
    if (kind == "warning") k = DialogKind::Warning;
    else if (kind == "error") k = DialogKind::Error;
    else if (kind != "info") a.refuse("kind", "expected \"info\", \"warning\" or \"error\"");
  }
  // A missing buttons member reads as "" and is refused too, so only an explicit "YesNo" box is
  // ever shown.
  if (buttons != "YesNo") a.refuse("buttons", "only \"YesNo\" message boxes are supported");
  if (refused(a, reply)) return;
  // The box waits for the user; the caller's thread must not.
  Runtime::spawn([app = &app, title, message, k, reply = std::move(reply)] {
    reply(true, Json(app->ask_yes_no(title, message, k) ? "Yes" : "No"));
  });
}

void Builtins::open_url(AppHandle& app, const Json& args, const Reply& reply) {
  auto a = json::ObjectReader::command_args("open_url", args);
  auto url = a.req_string("url");
  // Any "with" member is refused, whatever its value.
  if (a.opt_string("with")) a.refuse("with", "opening with a chosen program is not supported");
  if (refused(a, reply)) return;
  // The allow-list scope is checked after the argument check, so `url` is present. A URL outside
  // the scope is refused before the application is asked to open it.
  if (auto refusal = context::check_opener_url(*ctx_->allow_list, *url)) return reply(false, Json(*refusal));
  if (auto r = app.open_url(*url); !r) return reply(false, Json(r.error().text()));
  reply(true, Json(nullptr));
}

void Builtins::update_check(AppHandle& app, Reply reply) {
  auto up = app.state<updater::Updater>();
  if (!up) return reply(false, Json(kNoUpdater));
  // Runs on its own thread because the check can take long. `this` is captured, so the Builtins
  // must outlive the check.
  Runtime::spawn([this, up, reply = std::move(reply)] {
    auto r = up->check();
    if (!r) return reply(false, Json(r.error()));
    // A check without a release answers null.
    if (!*r) return reply(true, Json(nullptr));
    uint64_t rid;
    {
      std::lock_guard lk(mu_);
      rid = next_rid_++;
      // The release is stored under its new rid before the reply goes out, so an install sent
      // right after the answer finds it.
      releases_[rid] = **r;
    }
    reply(true, release_json(rid, **r));
  });
}

void Builtins::update_install(AppHandle& app, const Deliver& deliver, const Json& args, Reply reply) {
  auto a = json::ObjectReader::command_args("download_and_install", args);
  auto rid = a.req_u64("rid");
  auto on_event = a.req_any("onEvent");
  std::optional<uint64_t> channel;
  if (on_event) {
    // onEvent must be an object whose __channel converts to an unsigned number. Anything else
    // leaves `channel` empty and is refused, so the later `*channel` is safe.
    if (on_event->is_object() && on_event->contains("__channel")) channel = json::as_u64((*on_event)["__channel"]);
    if (!channel) a.refuse("onEvent", "expected a channel {\"__channel\": id}");
  }
  if (refused(a, reply)) return;
  auto up = app.state<updater::Updater>();
  if (!up) return reply(false, Json(kNoUpdater));
  updater::Release release;
  {
    std::lock_guard lk(mu_);
    auto it = releases_.find(*rid);
    // An unknown or already used rid is refused before the install flag is touched.
    if (it == releases_.end()) return reply(false, Json(fmt::format("no update with resource id {}", *rid)));
    if (installing_) return reply(false, Json("an update is already being installed"));
    // The flag is set under the same lock as the lookup, so of two installs running at once only
    // the first proceeds. The release is copied out, so the lock is not held during the download.
    installing_ = true;
    release = it->second;
  }
  Runtime::spawn(
      [this, up, deliver, release = std::move(release), rid = *rid, channel = *channel, reply = std::move(reply)] {
        uint64_t index = 0;
        auto r = up->download_and_install(release, [&](const updater::Progress& p) {
          Json m = Json::object();
          // Each install numbers its progress messages from 0, in the order the updater reports
          // them, and sends them to the page's channel.
          m["index"] = index++;
          m["message"] = progress_message(p);
          deliver(channel, std::move(m));
        });
        {
          std::lock_guard lk(mu_);
          // The flag clears whatever the outcome. The release is dropped only after success, so a
          // failed install can be retried with the same rid.
          installing_ = false;
          if (r) releases_.erase(rid);
        }
        // Answers only after the flag is cleared, so a call made in response to this answer is not
        // refused as already installing.
        if (!r) return reply(false, Json(r.error()));
        reply(true, Json(nullptr));
      });
}

}  // namespace quorvel::shell

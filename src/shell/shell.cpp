/*
 * Implements the part of the shell that every backend shares: event delivery, the listener
 * registry, main-thread marshalling and the boundaries where exceptions stop. emit copies the
 * listeners of an event under `listeners_mu_`, calls each one outside the lock, then hands the
 * event to the backend's deliver_to_page. post_and_wait sends work through the backend's post and
 * blocks on a future until the main thread has run it. Posted tasks and page-file requests turn a
 * throw into a warning log line, while a failing set-up handler ends the process.
 */
#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "../context/context.h"
#include "../logging.h"

namespace quorvel::shell {
namespace {

constexpr const char* kTarget = "quorvel_desktop_lib::shell";

// `event` names the event being handed round, when there is one.
void log_failure(const char* message, const std::string* event, const char* error) noexcept {
  try {
    // Building the field list or copying the strings may itself throw, which is why the call sits
    // inside try.
    if (event) logging::warn(kTarget, message, {{"event", *event}, {"error", error}});
    else logging::warn(kTarget, message, {{"error", error}});
  } catch (...) {
    // Not even the log line could be made (out of memory): the caller goes on all the same.
  }
}

// Runs f; what it throws is logged as `message` (for `event`, when there is one) and goes no further.
template <class F>
void logged(const char* message, const std::string* event, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    log_failure(message, event, e.what());
  } catch (...) {
    log_failure(message, event, "unknown exception");
  }
}

}  // namespace

void AppHandle::emit(const std::string& event, const Json& payload) noexcept {
  logged("shell.emit.failed", &event, [&] {
    // Each listener gets its own guard, so one that throws is logged and the rest still run; the
    // outer guard covers the copy and deliver_to_page.
    for (const auto& fn : listeners_of(event)) logged("shell.listener.failed", &event, [&] { fn(payload); });
    deliver_to_page(event, payload);
  });
}

AppHandle::ListenerId AppHandle::listen(const std::string& event, std::function<void(const Json&)> fn) {
  std::lock_guard lk(listeners_mu_);
  // Ids start at 1 and only ever go up, so an id is never handed out twice.
  ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{event, std::move(fn)});
  return id;
}

void AppHandle::unlisten(ListenerId id) {
  std::lock_guard lk(listeners_mu_);
  // Erasing an unknown or already removed id does nothing.
  listeners_.erase(id);
}

// A copy, so that a listener may listen or unlisten while the event is handed round.
std::vector<std::function<void(const Json&)>> AppHandle::listeners_of(const std::string& event) const {
  std::vector<std::function<void(const Json&)>> fns;
  std::lock_guard lk(listeners_mu_);
  for (const auto& [id, l] : listeners_)
    if (l.event == event) fns.push_back(l.fn);
  return fns;
}

void AppHandle::post_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // The promise is shared, so the copy of the task that the backend keeps can still fulfil it
  // after this frame is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([fn = std::move(fn), done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // This blocks until the main thread runs the task and rethrows what it threw. The inline path
  // above is needed because waiting here on the main thread would never return.
  fut.get();
}

void Shell::run_task(const std::function<void()>& task) noexcept { logged("shell.task.failed", nullptr, task); }

tl::expected<context::ServedAsset, std::string> serve_page_file(
    const context::AppContext& ctx, std::string_view host, std::string_view raw_path,
    const std::function<std::string()>& new_nonce) noexcept {
  const auto refuse = [&](const char* error) -> tl::expected<context::ServedAsset, std::string> {
    try {
      logging::warn(kTarget, "shell.asset.failed", {{"path", std::string(raw_path.substr(0, 200))}, {"error", error}});
      return tl::unexpected(fmt::format("asset failed: {}", error));
    } catch (...) {
      // If even formatting fails, the caller still gets an error, with empty text.
      return tl::unexpected(std::string());
    }
  };
  try {
    // Requests for any other host are refused without a log line.
    if (host != "localhost") return tl::unexpected("asset not found: " + std::string(raw_path));
    return context::serve_asset(ctx.assets, ctx.csp, raw_path, new_nonce);
  } catch (const std::exception& e) {
    return refuse(e.what());
  } catch (...) {
    return refuse("unknown exception");
  }
}

void Shell::run_setup() {
  if (!handlers_.setup) return;
  SetupResult r;
  try {
    r = handlers_.setup(*this);
  } catch (const std::exception& e) {
    r = tl::unexpected(std::string(e.what()));
  } catch (...) {
    r = tl::unexpected(std::string("unknown exception"));
  }
  if (!r) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
    std::fflush(stderr);
    // abort rather than exit, so no destructors or exit handlers run after the failed set-up.
    std::abort();
  }
}

}  // namespace quorvel::shell

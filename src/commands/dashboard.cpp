#include "dashboard.h"

#include "../api/client.h"
#include "../logging.h"
#include "../settings/store.h"
#include "../settings/urls.h"

namespace quorvel::commands::dashboard {

std::string choose_url(const Result<api::HandoverUrl>& handover, const std::string& fallback, const char* target,
                       const char* message) {
  // rfind with position 0 matches only at the start, so this is a prefix check.
  if (handover && handover->url.rfind("https://", 0) == 0) return handover->url;
  // A link of any other scheme could start a local program; only web addresses are opened.
  const AppError e = handover ? AppError::api("handover: link is not an https:// address") : handover.error();
  logging::warn(target, message, {{"error", e}});
  return fallback;
}

VoidResult open_via_handover(shell::AppHandle& app, AppState& state, const std::optional<std::string>& path,
                             const std::string& fallback, const char* target, const char* message) {
  std::string url;
  {
    std::lock_guard lk(state.api->mu);
    url = choose_url(state.api->value->handover(path), fallback, target, message);
  }
  // Any opener failure becomes an Internal error that carries the opener's text.
  if (auto r = app.open_url(url); !r) return fail(AppError::internal("open url: " + r.error().text()));
  return {};
}

VoidResult open_dashboard(shell::AppHandle& app, AppState& state) {
  auto s = state.settings->load_all();
  if (!s) return fail(s.error());
  // A trailing slash on the base is removed before "/app/aufnahmen" is appended, so the address
  // never contains a double slash.
  const std::string fallback = settings::urls::trim_trailing_slash(s->dashboard_base_url) + "/app/aufnahmen";
  // No path is sent with this handover request.
  return open_via_handover(app, state, std::nullopt, fallback, kTargetSystem,
                           "open_dashboard: handover failed, falling back to direct URL");
}

void register_commands(Registry& r) {
  r.add("open_dashboard", [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, Args&,
                             const shell::Reply& reply) { answer_unit(reply, open_dashboard(app, *state)); });
}

}  // namespace quorvel::commands::dashboard

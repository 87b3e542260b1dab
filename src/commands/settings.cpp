/*
 * Backs the page's two settings commands: reading the stored settings as JSON, and decoding,
 * validating and storing a partial update. After a stored change of the API address, the new
 * address goes to a sink; in the registered command, that sink points the shared server client at
 * it under the client's mutex.
 */
#include "settings.h"

#include <mutex>

#include "../api/client.h"
#include "../settings/store.h"
#include "../settings/urls.h"

namespace quorvel::commands::settings {
namespace qs = quorvel::settings;

void apply_api_base_url(AppState& state, const std::string& base_url) {
  // Holding the client's mutex keeps the address change from interleaving with any other code that
  // holds the same mutex.
  std::lock_guard lk(state.api->mu);
  state.api->value->set_base_url(base_url);
}

Result<Json> settings_get_all(AppState& state) {
  auto s = state.settings->load_all();
  if (!s) return fail(s.error());
  return s->to_json();
}

Result<Json> settings_update(AppState& state, Args& args, const ApiBaseUrlSink& apply) {
  auto raw = args.req_any("updates");
  if (!raw) return Json();
  auto decoded = qs::decode_update(*raw, args.duplicates(), "/updates");
  if (!decoded) {
    args.refuse("updates", decoded.error());
    return Json();
  }
  qs::SettingsUpdate u = std::move(*decoded);
  // Both addresses are checked before anything is stored, so one bad address leaves the stored
  // settings unchanged. The validated form replaces the given text.
  if (u.api_base_url) {
    auto v = qs::urls::validate_base_url(*u.api_base_url, "API-URL");
    if (!v) return fail(v.error());
    u.api_base_url = *v;
  }
  if (u.dashboard_base_url) {
    auto v = qs::urls::validate_base_url(*u.dashboard_base_url, "Dashboard-URL");
    if (!v) return fail(v.error());
    u.dashboard_base_url = *v;
  }
  auto stored = state.settings->update(u);
  if (!stored) return fail(stored.error());
  // The sink runs only after the store succeeded, so the client never takes an address the store
  // refused.
  if (u.api_base_url) apply(state, qs::urls::trim_trailing_slash(*u.api_base_url));
  return stored->to_json();
}

void register_commands(Registry& r) {
  r.add("settings_get_all", [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args&,
                               const shell::Reply& reply) { answer(reply, settings_get_all(*state)); });
  r.add("settings_update",
        [](shell::AppHandle&, const std::shared_ptr<AppState>& state, Args& args, const shell::Reply& reply) {
          auto r = settings_update(*state, args, apply_api_base_url);
          // A decoding refusal recorded in args takes precedence over the placeholder that
          // settings_update returned.
          if (refused(args, reply)) return;
          answer(reply, std::move(r));
        });
}

}  // namespace quorvel::commands::settings

/*
 * Builds the dashboard address of one recording and opens it. dashboard_path turns the id into one
 * encoded path segment, and open_in_dashboard joins that path to the stored dashboard base to form
 * the fallback handed to the handover.
 */
#include "recordings.h"

#include "../api/client.h"
#include "../settings/store.h"
#include "../settings/urls.h"
#include "dashboard.h"

namespace quorvel::commands::recordings {

Result<std::string> dashboard_path(const std::string& remote_id, std::optional<uint32_t> t) {
  auto seg = api::path_segment(remote_id);
  if (!seg) return fail(seg.error());
  std::string path = "/app/aufnahmen/" + *seg;
  if (t) path += "?t=" + std::to_string(*t) + "&tab=audio";
  return path;
}

VoidResult open_in_dashboard(shell::AppHandle& app, AppState& state, const std::string& remote_id,
                             std::optional<uint32_t> t) {
  auto s = state.settings->load_all();
  if (!s) return fail(s.error());
  auto path = dashboard_path(remote_id, t);
  if (!path) return fail(path.error());
  // Trimming the base first keeps exactly one slash between the base and the path, which always
  // starts with "/".
  const std::string fallback = settings::urls::trim_trailing_slash(s->dashboard_base_url) + *path;
  return dashboard::open_via_handover(app, state, *path, fallback, kTarget,
                                      "recording_open_in_dashboard: handover failed, falling back to direct URL");
}

}  // namespace quorvel::commands::recordings

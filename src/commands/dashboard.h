// Opening the web dashboard in the browser: through a handover link that signs the user in, or,
// when none can be had, the plain dashboard address.
#pragma once

#include <optional>
#include <string>

#include "../api/records.h"
#include "command.h"

namespace quorvel::commands::dashboard {

inline constexpr const char* kTargetSystem = "quorvel_desktop_lib::commands::system";

// The handover link when the request succeeded with an "https://" link; otherwise `fallback`,
// after the warning `message` (target `target`) with the failure.
std::string choose_url(const Result<api::HandoverUrl>& handover, const std::string& fallback, const char* target,
                       const char* message);

// Asks for a handover to `path` under AppState::api, then opens the chosen address after the
// lock is released. Error: Internal "open url: {}" when the opener fails.
VoidResult open_via_handover(shell::AppHandle& app, AppState& state, const std::optional<std::string>& path,
                             const std::string& fallback, const char* target, const char* message);

VoidResult open_dashboard(shell::AppHandle& app, AppState& state);

void register_commands(Registry& r);

}  // namespace quorvel::commands::dashboard

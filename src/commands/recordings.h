// The recordings library's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command.h"

namespace quorvel::commands::recordings {

inline constexpr const char* kTarget = "quorvel_desktop_lib::commands::recordings";

// "/app/aufnahmen/{id}" with the id as one encoded path segment, plus "?t={t}&tab=audio" when a
// time is given. InvalidInput for an empty id, "." or "..".
Result<std::string> dashboard_path(const std::string& remote_id, std::optional<uint32_t> t);

// Opens one recording's dashboard page (handover first, the plain address as fallback).
VoidResult open_in_dashboard(shell::AppHandle& app, AppState& state, const std::string& remote_id,
                             std::optional<uint32_t> t);

}  // namespace quorvel::commands::recordings

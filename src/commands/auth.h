// Sign-in by magic link, the session status and the two sign-outs.
#pragma once

#include "../api/records.h"
#include "../platform/file.h"
#include "command.h"

namespace quorvel::commands::auth {

inline constexpr const char* kTarget = "quorvel_desktop_lib::commands::auth";

// Registers the five auth commands.
void register_commands(Registry& r);

// The user and tenant as the page sees them (keys in this order; never a token).
Json auth_user_json(const api::UserOut& user, const api::TenantOut& tenant);
Json auth_tenant_json(const api::TenantOut& tenant);

VoidResult auth_request_magic_link(AppState& state, const std::string& email);
Result<Json> auth_verify_magic_link(AppState& state, const std::string& token);
Result<Json> auth_status(AppState& state);
VoidResult auth_logout(AppState& state);
// The data folder's files are removed, listed and synced through `files`.
Result<Json> auth_logout_and_wipe(AppState& state, platform::FileSystem& files = platform::system_files());

}  // namespace quorvel::commands::auth

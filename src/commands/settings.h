// The page's settings commands: settings_get_all and settings_update.
#pragma once

#include <functional>
#include <string>

#include "command.h"

namespace quorvel::commands::settings {

void register_commands(Registry& r);

// Called by settings_update after a stored change of the API address, with the validated address
// without trailing "/".
using ApiBaseUrlSink = std::function<void(AppState& state, const std::string& base_url)>;
// The command's sink: the server client under AppState::api takes the new address.
void apply_api_base_url(AppState& state, const std::string& base_url);

// The command bodies, for tests that call them directly.
Result<Json> settings_get_all(AppState& state);
// Ok(settings object), Err(AppError) from validation or the store; a decoding refusal is reported
// through `args`.
Result<Json> settings_update(AppState& state, Args& args, const ApiBaseUrlSink& apply);

}  // namespace quorvel::commands::settings

// The page's settings commands: settings_get_all and settings_update.
#pragma once

#include <functional>
#include <string>

#include "command.h"

namespace quorvel::commands::settings {

void register_commands(Registry& r);

// Called by settings_update after a stored change of the API address, with the validated address
// without trailing "/". The server client installs the function that applies it to AppState::api.
using ApiBaseUrlSink = std::function<void(AppState& state, const std::string& base_url)>;
void set_api_base_url_sink(ApiBaseUrlSink sink);

// The command bodies, for tests that call them directly.
Result<Json> settings_get_all(AppState& state);
// Ok(settings object), Err(AppError) from validation or the store; a decoding refusal is reported
// through `args`.
Result<Json> settings_update(AppState& state, Args& args);

}  // namespace quorvel::commands::settings

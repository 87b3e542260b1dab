// The system commands answered at once: version, diagnostics and the permission probes.
#pragma once

#include "command.h"

namespace quorvel::commands::system {

enum class PermissionState { Unknown = 0, Granted = 1, Denied = 2, NotApplicable = 3 };
const char* wire(PermissionState s);

// "granted" when the device enumeration lists at least one input, else "unknown".
PermissionState microphone_permission(shell::AppHandle& app);

Json diagnostics();
Json audio_permissions(shell::AppHandle& app);

void register_commands(Registry& r);

}  // namespace quorvel::commands::system

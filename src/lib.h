// The host's spine: run() assembles the shell and hands it the main thread; setup() turns a bare
// shell into the running host; invoke_handler() dispatches the page's calls.
#pragma once

#include <memory>

#include "json.h"
#include "platform/services.h"
#include "shell/shell.h"

namespace quorvel {

// The one global shortcut: Super + Shift + Digit0.
inline constexpr shell::Shortcut kRecordingShortcut{0x2200, 5, 0x22000005};

// Runs the shell's event loop and exits the process with its code; never returns.
[[noreturn]] void run(std::unique_ptr<shell::Shell> shell, Platform platform);

shell::SetupResult setup(shell::AppHandle& app);
bool invoke_handler(shell::AppHandle& app, const std::string& cmd, Json args, const std::set<std::string>& duplicates,
                    shell::Reply reply);
void on_global_shortcut(shell::AppHandle& app, const shell::Shortcut& s, shell::ShortcutState st);
void on_window_event(shell::AppHandle& app, const std::string& label, const shell::WindowEvent& ev);

// Fills the command registry with every built body (called once by run()).
void register_commands();

}  // namespace quorvel

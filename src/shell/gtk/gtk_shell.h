// The desktop shell: a GTK window with a WebKitGTK view, an indicator tray icon and an X11 hot key.
#pragma once

#include <memory>

#include "../shell.h"

namespace quorvel::shell {

// argv is kept for restart. A test build accepts "--automation" (WebKitWebDriver sessions).
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

}  // namespace quorvel::shell

// The page side of the bridge (src/shell/bridge.js), embedded at build time.
#pragma once

namespace quorvel::shell::gtk {

extern const char kIpcScript[];

}  // namespace quorvel::shell::gtk

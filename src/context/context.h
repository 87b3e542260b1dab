// The compiled-in application context: what the shell is built with at start. Nothing of it is
// read from a file or the environment; it is fixed when the program is built.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.h"
#include "allow_list.h"
#include "asset_table.h"

namespace quorvel::context {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // from the asset table, never a remote address
  std::string title = "Quorvel";
  int width = 760, height = 640;
  int min_width = 560, min_height = 480;
  std::optional<int> max_width, max_height;
  bool center = true;
  bool create_at_start = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;  // the system's title bar and frame
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  std::optional<std::string> theme;  // follows the system
  bool shell_drop_handling = true;   // dropped files go to the shell's own handling
};

struct UpdaterConfig {
  // "{{target}}", "{{arch}}" and "{{current_version}}" are filled in before each check.
  std::vector<std::string> endpoints;
  std::string pubkey;  // 152 base64 characters of a minisign public key file
};

// 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::span<const unsigned char> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The base policy; the asset handler adds script-src and the style nonces per HTML page.
  std::string csp;
  UpdaterConfig updater;
  WindowIcon icon;
  std::vector<std::string> package_icons;
  const CommandAllowList* allow_list = nullptr;
  AssetTable assets;

  const WindowConfig& main_window() const { return windows.front(); }
};

// The origin of the shell's asset protocol host, admitted for images by the policy.
inline constexpr const char* kAssetProtocolOrigin = "https://asset.localhost";
// What the page document carries as its style element's nonce; replaced by a fresh one per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORVEL_STYLE_NONCE__";

// Builds the context around the page table. Only a failed allocation can end it.
Result<AppContext> generated_context(AssetTable assets);

}  // namespace quorvel::context

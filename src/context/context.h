// The compiled-in application context: the main window, the identifier and the embedded page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"

namespace quorvel::context {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;
  size_t size;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorvel";
  int width = 760, height = 640;
  int min_width = 560, min_height = 480;
  bool center = true;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  std::vector<Asset> assets;

  const Asset* find_asset(std::string_view path) const;
};

// Builds the context from the embedded assets.
Result<AppContext> generated_context();

}  // namespace quorvel::context

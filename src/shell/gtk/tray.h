// The tray icon as an indicator with a GtkMenu. Main thread only.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "../shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quorvel::shell::gtk {

class Tray {
 public:
  // `on_activate` gets the id of a clicked menu item.
  using Activate = std::function<void(const std::string& item_id)>;

  VoidResult create(const std::string& id, const Image& icon, const std::string& tooltip, const Menu& menu,
                    Activate on_activate);
  bool exists() const { return indicator_ != nullptr; }
  VoidResult set_icon(const Image& icon);
  VoidResult set_tooltip(const std::string& tooltip);
  VoidResult set_menu(const Menu& menu);
  // Removes the pictures' folder. Called on the way out, as no destructor runs then.
  void remove_pictures();

 private:
  // The indicator host caches pictures by file name, so each distinct image gets its own file.
  Result<std::string> icon_file(const Image& icon);
  GtkWidget* build(const Menu& menu);
  void attach(const Menu& menu);

  AppIndicator* indicator_ = nullptr;
  Activate on_activate_;
  std::filesystem::path dir_;
  std::set<std::string> written_;
  std::string icon_path_;
  std::string tooltip_;
};

// Parses display text such as "CmdOrControl+Shift+0" into a GDK key and modifier mask.
bool parse_accelerator(const std::string& text, unsigned* key, unsigned* mods);

}  // namespace quorvel::shell::gtk

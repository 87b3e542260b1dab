// The real program's tray as a tray host sees it on the session bus: the indicator exports its
// menu over D-Bus (com.canonical.dbusmenu) even without a tray host, so a test reads and clicks it
// there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace quorvel::test {

struct MenuEntry {
  int32_t id = 0;
  std::string label, type;
  bool enabled = true;
  std::vector<MenuEntry> children;
};

// The entries' labels, a separator as "---".
std::vector<std::string> labels(const std::vector<MenuEntry>& entries);

class TrayMenu {
 public:
  TrayMenu();
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  bool has_bus() const { return bus_ != nullptr; }

  // Waits for the program's connection on the bus: the unique name whose process `is_program`
  // holds for and that exports the menu; false after the (generous) deadline.
  bool find(const std::function<bool(pid_t)>& is_program);

  std::vector<MenuEntry> menu();
  // The indicator's title.
  std::string title();

  // A click as a tray host sends it. The entry is looked up by its label in the current layout;
  // a rebuild in between makes the id unknown, and the click is sent again with the new one.
  bool click(const std::string& label);
  bool click_once(const std::string& label);

 private:
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args);

  GDBusConnection* bus_ = nullptr;
  std::string unique_;
};

}  // namespace quorvel::test

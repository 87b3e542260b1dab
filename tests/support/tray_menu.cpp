/*
 * Finds the tested program's connection on the session bus and drives its exported tray menu with
 * synchronous D-Bus calls. find scans the unique names, matches each by process id, and keeps in
 * unique_ the first one whose menu layout is not empty. menu, title and click_once then address
 * that name, so find must succeed first. parse_entry turns a GetLayout reply into a MenuEntry
 * tree.
 */
#include "support/tray_menu.h"

#include <gio/gio.h>

#include <chrono>

#include "support/eventually.h"

namespace quorvel::test {
namespace {

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/quorvel_main";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/quorvel_main/Menu";

// Polls every 50 ms for up to 60 seconds, so the program has time to start and export its
// indicator.
bool wait_for(const std::function<bool()>& pred) {
  return eventually(pred, std::chrono::seconds(60), std::chrono::milliseconds(50));
}

// A missing key gives an empty string. "&s" borrows a pointer into props, so the text is copied
// into the result before the caller unrefs props.
std::string str_prop(GVariant* props, const char* key) {
  const gchar* s = nullptr;
  return g_variant_lookup(props, key, "&s", &s) ? s : "";
}

MenuEntry parse_entry(GVariant* v) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // Each node is (id, properties, children), with the children boxed as variants. "@" takes
  // references that are released below.
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  e.label = str_prop(props, "label");
  e.type = str_prop(props, "type");
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* boxed = g_variant_iter_next_value(&it)) {
    GVariant* child = g_variant_get_variant(boxed);
    e.children.push_back(parse_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

}  // namespace

std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.type == "separator" ? "---" : e.label);
  return out;
}

TrayMenu::TrayMenu() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}

TrayMenu::~TrayMenu() {
  if (bus_) g_object_unref(bus_);
}

bool TrayMenu::find(const std::function<bool(pid_t)>& is_program) {
  return wait_for([&] {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!r) return false;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    const gchar* name = nullptr;
    while (g_variant_iter_next(it, "&s", &name)) {
      // Only unique names, which start with ':', are asked for a process id.
      if (name[0] != ':') continue;
      GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      guint32 pid = 0;
      if (p) {
        g_variant_get(p, "(u)", &pid);
        g_variant_unref(p);
      }
      if (is_program(pid_t(pid))) {
        // menu() reads unique_, so unique_ is set before the check and cleared when that
        // connection exports no menu, which lets the scan go on.
        unique_ = name;
        if (!menu().empty()) break;
        unique_.clear();
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return !unique_.empty();
  });
}

std::vector<MenuEntry> TrayMenu::menu() {
  // Parent 0 with depth -1 asks for the whole tree, and the empty name list asks for all
  // properties.
  GVariant* r = call(unique_.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  MenuEntry e = parse_entry(root);
  g_variant_unref(root);
  g_variant_unref(r);
  // The root node is only a container; its children are the top-level entries.
  return e.children;
}

std::string TrayMenu::title() {
  GVariant* r = call(unique_.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
  if (!r) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return s;
}

bool TrayMenu::click(const std::string& label) {
  return wait_for([&] { return click_once(label); });
}

bool TrayMenu::click_once(const std::string& label) {
  for (const MenuEntry& e : menu())
    if (e.label == label) {
      // A failed Event call, for example for an id that a rebuild made unknown, yields false, so
      // click retries with a fresh layout.
      GVariant* r = call(unique_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return r != nullptr;
    }
  return false;
}

GVariant* TrayMenu::call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
  // Waits up to 10 seconds per call. Errors are discarded and show up only as a null reply, which
  // every caller checks.
  return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                     nullptr, nullptr);
}

}  // namespace quorvel::test

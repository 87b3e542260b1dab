/*
 * Backs the desktop tray icon: each picture is written as a PNG file into a per-process folder,
 * and the indicator is pointed at that file path along with the tooltip. Menus are rebuilt as
 * GtkMenu trees whose items carry a heap record of the item id and the address of the stored
 * activate callback; the record is freed with the signal connection. create must succeed first,
 * since set_icon, set_tooltip and set_menu fail while no indicator exists. The picture folder is
 * made on first use, after folders left by vanished processes are removed, and remove_pictures
 * deletes it.
 */
#include "tray.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorvel::shell::gtk {
namespace {

// Signal data for one menu item: it holds the address of the Tray's stored callback rather than a
// copy, so the callback is read at click time.
struct ItemData {
  Tray::Activate* on_activate;
  std::string id;
};

// A click does nothing while the stored callback is empty.
void on_item_activate(GtkMenuItem*, gpointer p) {
  auto* d = static_cast<ItemData*>(p);
  if (*d->on_activate) (*d->on_activate)(d->id);
}

// Destroy notify passed to g_signal_connect_data: it runs when the handler is disconnected, for
// example when the item is destroyed, and deletes the ItemData made in build.
void free_item_data(gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }

// Labels are shown literally: the menu exporter reads "_" as a mnemonic mark, so it is doubled.
std::string literal_label(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Example: "Save_As" becomes "Save__As", which the mnemonic parser shows as "Save_As".
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Content hash for picture file names: each byte is xored into the state, which is then
// multiplied, over the whole buffer; an empty buffer gives the starting value.
uint64_t fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// "quorvel-tray-<pid>-XXXXXX": the owning process is in the name, so no run takes another's.
constexpr std::string_view kFolderPrefix = "quorvel-tray-";

// Signal 0 only checks whether the process exists. ESRCH means there is no such process, while
// EPERM (alive but another user's) counts as still present.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A run that was killed could not remove its folder; the next one does, once that process is gone.
void remove_stale_folders(const std::filesystem::path& base) {
  std::error_code ec;
  // If base cannot be opened, ec is set, the iterator is already at its end and the loop body
  // never runs.
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, kFolderPrefix.size(), kFolderPrefix) != 0) continue;
    const char* digits = name.c_str() + kFolderPrefix.size();
    char* end = nullptr;
    errno = 0;
    // For "quorvel-tray-4321-aB3xYz", digits points at "4321-aB3xYz" and strtol stops at the dash,
    // giving pid 4321. Names with no digits, no dash after them, an overflow, a non-positive pid,
    // this process's own pid or a running process are skipped.
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid == getpid() || !process_gone(pid)) continue;
    // Only a real folder of this user: never a link, never another user's.
    struct stat st {};
    // lstat reports a link itself rather than its target, so a symlink fails S_ISDIR and is left
    // alone.
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    std::error_code rm;
    // Removal errors are ignored, so the folder stays for a later run to retry.
    std::filesystem::remove_all(entry.path(), rm);
  }
}

}  // namespace

// Splits on '+'. Every part before the last must be a modifier name, compared case-insensitively,
// and the last part is the key. An unknown modifier, an empty key or an unknown key name returns
// false and leaves key and mods unwritten.
bool parse_accelerator(const std::string& text, unsigned* key, unsigned* mods) {
  unsigned m = 0;
  size_t start = 0;
  std::string last;
  while (true) {
    size_t plus = text.find('+', start);
    // A trailing "+" as the key itself ("Ctrl++") stays a key.
    if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      last = part;
      break;
    }
    gchar* low = g_ascii_strdown(part.c_str(), -1);
    const std::string p = low;
    g_free(low);
    if (p == "cmdorcontrol" || p == "commandorcontrol" || p == "cmdorctrl" || p == "commandorctrl" || p == "ctrl" ||
        p == "control")
      m |= GDK_CONTROL_MASK;
    else if (p == "shift") m |= GDK_SHIFT_MASK;
    else if (p == "alt" || p == "option") m |= GDK_MOD1_MASK;
    else if (p == "super" || p == "meta" || p == "cmd" || p == "command") m |= GDK_SUPER_MASK;
    else return false;
    start = plus + 1;
  }
  if (last.empty()) return false;
  guint k = 0;
  // A single character such as "0" or "é" maps through its code point. Longer text is taken as a
  // GDK key name such as "F5" or "Return".
  if (g_utf8_strlen(last.c_str(), -1) == 1) k = gdk_unicode_to_keyval(g_utf8_get_char(last.c_str()));
  else k = gdk_keyval_from_name(last.c_str());
  // The key is lowered afterwards, so "Ctrl+A" and "Ctrl+a" give the same keyval. Shift has to be
  // written as its own part.
  if (k == 0 || k == GDK_KEY_VoidSymbol) return false;
  *key = gdk_keyval_to_lower(k);
  *mods = m;
  return true;
}

Result<std::string> Tray::icon_file(const Image& icon) {
  if (dir_.empty()) {
    const char* run = g_getenv("XDG_RUNTIME_DIR");
    std::string base = (run && *run && g_file_test(run, G_FILE_TEST_IS_DIR)) ? run : g_get_tmp_dir();
    remove_stale_folders(base);
    // The pid sits right after the prefix so that remove_stale_folders in a later run can read it
    // back. g_mkdtemp_full fills in the XXXXXX in place.
    std::string templ = fmt::format("{}/{}{}-XXXXXX", base, kFolderPrefix, getpid());
    // mkdtemp creates the folder with mode 0700.
    if (!g_mkdtemp_full(templ.data(), 0700)) return fail(AppError::from_io(errno));
    // dir_ is set only after success, so a failed attempt is retried on the next call.
    dir_ = templ;
  }
  // A 1234-byte image gives "icon-<16 hex digits of its hash>-1234.png". The same bytes reuse the
  // same name, and changed bytes give a new one, which the host will not serve from its cache.
  const std::string name = fmt::format("icon-{:016x}-{}.png", fnv1a(icon.data, icon.size), icon.size);
  const std::string path = (dir_ / name).string();
  // written_ remembers names already on disk in this folder, so a repeated picture is not
  // rewritten. remove_pictures clears it together with the folder.
  if (!written_.count(name)) {
    GError* err = nullptr;
    // The CONSISTENT flag writes a temporary file and renames it over the target, so a reader
    // never sees a half-written picture.
    if (!g_file_set_contents_full(path.c_str(), reinterpret_cast<const char*>(icon.data),
                                  static_cast<gssize>(icon.size), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
      // The GError message is copied into msg before the error is freed.
      std::string msg = err ? err->message : "failed to write the tray picture";
      if (err) g_error_free(err);
      return fail(AppError::io(msg));
    }
    written_.insert(name);
  }
  return path;
}

// Recursive, since a submenu calls build on its children. Each MenuItem yields one widget, and the
// returned menu holds a floating reference until a caller sinks it.
GtkWidget* Tray::build(const Menu& menu) {
  GtkWidget* shell = gtk_menu_new();
  for (const MenuItem& item : menu) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_mnemonic(literal_label(item.label).c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(item.children));
        gtk_widget_set_sensitive(w, item.enabled);
        break;
      case MenuItem::Kind::Item: {
        w = gtk_menu_item_new_with_mnemonic(literal_label(item.label).c_str());
        gtk_widget_set_sensitive(w, item.enabled);
        unsigned key = 0, mods = 0;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        // Shown beside the label only; no accelerator group binds it.
        if (item.accelerator && GTK_IS_ACCEL_LABEL(child) && parse_accelerator(*item.accelerator, &key, &mods))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, static_cast<GdkModifierType>(mods));
        // The ItemData belongs to this signal connection, and free_item_data deletes it.
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemData{&on_activate_, item.id},
                              free_item_data, GConnectFlags(0));
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  // New menu items start hidden, so nothing would appear without this.
  gtk_widget_show_all(shell);
  return shell;
}

// Replaced whole; the indicator drops its reference to the previous menu.
void Tray::attach(const Menu& menu) {
  GtkWidget* m = build(menu);
  // ref_sink takes over the floating reference and the indicator adds its own, so after the unref
  // the indicator is the only owner.
  g_object_ref_sink(m);
  app_indicator_set_menu(indicator_, GTK_MENU(m));
  g_object_unref(m);
}

VoidResult Tray::create(const std::string& id, const Image& icon, const std::string& tooltip, const Menu& menu,
                        Activate on_activate) {
  // Only one indicator per Tray: a second call fails and leaves the existing one as it is.
  if (indicator_) return fail(AppError::internal(fmt::format("tray icon `{}` already exists", id)));
  auto path = icon_file(icon);
  if (!path) return fail(path.error());
  // The callback is stored before attach builds the items, which point at this member.
  on_activate_ = std::move(on_activate);
  indicator_ = app_indicator_new(("quorvel-" + id).c_str(), path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return fail(AppError::internal("failed to create the tray icon"));
  icon_path_ = *path;
  tooltip_ = tooltip;
  // The tooltip goes in as the icon's description, and set_title carries it as the indicator's
  // title.
  app_indicator_set_icon_full(indicator_, icon_path_.c_str(), tooltip_.c_str());
  app_indicator_set_title(indicator_, tooltip_.c_str());
  attach(menu);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Setting the same picture again yields the same path, because the file name depends only on the
// bytes.
VoidResult Tray::set_icon(const Image& icon) {
  if (!indicator_) return fail(AppError::internal("the tray icon does not exist"));
  auto path = icon_file(icon);
  if (!path) return fail(path.error());
  icon_path_ = *path;
  app_indicator_set_icon_full(indicator_, icon_path_.c_str(), tooltip_.c_str());
  return {};
}

VoidResult Tray::set_tooltip(const std::string& tooltip) {
  if (!indicator_) return fail(AppError::internal("the tray icon does not exist"));
  tooltip_ = tooltip;
  app_indicator_set_title(indicator_, tooltip_.c_str());
  // The icon is re-sent with the stored path so that its description follows the new tooltip.
  app_indicator_set_icon_full(indicator_, icon_path_.c_str(), tooltip_.c_str());
  return {};
}

VoidResult Tray::set_menu(const Menu& menu) {
  if (!indicator_) return fail(AppError::internal("the tray icon does not exist"));
  attach(menu);
  return {};
}

// Returns at once when no folder exists, for example on a second call; a later icon_file would
// make a new folder.
void Tray::remove_pictures() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
  written_.clear();
}

}  // namespace quorvel::shell::gtk

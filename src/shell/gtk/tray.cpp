/*
 * Connects the application to the desktop around its windows: it draws the icon, binds the global
 * shortcuts, builds the tray menu and installs the notifier. The icon is drawn at run time and
 * saved as a PNG, because the tray and the notifications refer to it by path; application_icon
 * therefore has to run before those two are set up. Shortcut presses and menu clicks are passed on
 * to the shared handlers on_shortcut and on_tray_item. The App given to them is kept as a raw
 * pointer and must outlive the bindings and the menu.
 */
#include "shell/gtk/tray.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cmath>
#include <iostream>
#include <mutex>

#include "core/app.h"
#include "core/app_context.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "shell/actions.h"
#include "shell/desktop.h"

namespace sonvale::shell {

namespace fs = std::filesystem;

namespace {

// Also the stem of the PNG's file name: the tray finds the icon by this name in the file's
// directory, so the two must agree.
constexpr const char* kIconName = "sonvale-tray";

// Draws a disc on a rounded square. At size 64 the corner radius and the disc radius are both 64 *
// 0.22 = 14.08, and the disc's centre is at (32, 32).
void draw_icon(cairo_t* cr, double size) {
  const double r = size * 0.22;
  // Cairo joins each arc to the one before by a straight line, which makes the four sides; the new
  // sub-path keeps a line from leading into the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, size - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 7 / 255.0, 8 / 255.0, 11 / 255.0);
  cairo_fill(cr);
  cairo_arc(cr, size / 2, size / 2, size * 0.22, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 1.0, 0.30, 0.37);
  cairo_fill(cr);
}

}  // namespace

// Draws the icon anew on each call and returns a reference that the caller owns, or null on
// failure. The file argument is set only once the PNG is in place, so a path left empty means that
// there is no icon file.
GdkPixbuf* application_icon(fs::path* file) {
  auto data = paths::data_dir();
  if (!data) return nullptr;
  const fs::path dir = *data / "sonvale" / "icons";
  if (!paths::create_dirs(dir)) return nullptr;
  const fs::path path = dir / (std::string(kIconName) + ".png");
  // Written under a temporary name and then renamed within the directory, so that a reader of the
  // final path never meets a half-written image.
  const fs::path tmp = dir / (std::string(kIconName) + ".png.tmp");

  constexpr int kSize = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  draw_icon(cr, kSize);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, tmp.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  std::error_code ec;
  // The rename runs only if the PNG was written; the comma expression then tests its error code.
  if (!written || (fs::rename(tmp, path, ec), ec)) return nullptr;
  if (file != nullptr) *file = path;
  return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// ---- global shortcuts -------------------------------------------------------

namespace {

// Only presses are reported; there is no event for the release.
void on_hotkey(const char* keystring, void* data) {
  on_shortcut(*static_cast<App*>(data), keystring, KeyState::Pressed);
}

}  // namespace

void register_shortcuts(App& app) {
  keybinder_init();
  // Compare key codes and modifiers as pressed. The "cooked" comparison
  // removes the Shift that turned w into W and then never matches a
  // Ctrl+Shift+letter binding.
  keybinder_set_use_cooked_accelerators(FALSE);
  for (const Shortcut& s : {kRecordShortcut, kWidgetShortcut}) {
    const std::string accel(s.accelerator);
    std::string reason;
    if (!keybinder_supported())
      reason = "global shortcuts need an X11 session";
    else if (!keybinder_bind(accel.c_str(), on_hotkey, &app))
      reason = "the key combination could not be grabbed (another program may hold it)";
    // A failed shortcut is reported and the loop goes on, so one taken combination does not cost
    // the other.
    if (!reason.empty()) std::cerr << hotkey_failure_line(s.text, reason) << "\n";
  }
}

// ---- tray -------------------------------------------------------------------

namespace {

// What a menu row needs when it is clicked. Each row's signal connection owns one and deletes it
// when the connection goes away.
struct ItemData {
  App* app;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  on_tray_item(*d->app, d->id);
}

}  // namespace

// Returns false only if the indicator cannot be created.
bool create_tray(App& app, const fs::path& icon_file) {
  const auto items = tray_menu(app.state().get<Settings>());
  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const auto& item : items) {
    // An item with an empty id becomes a separator and gets no click handler.
    GtkWidget* row = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.id.empty()) {
      auto* data = new ItemData{&app, item.id};
      g_signal_connect_data(row, "activate", G_CALLBACK(on_item_activate), data,
                            +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      if (item.shortcut) {
        // Shown only: the keys themselves are the global shortcuts.
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(std::string(item.shortcut->accelerator).c_str(), &key, &mods);
        // The key is 0 when the accelerator text cannot be parsed; the row then shows no shortcut.
        if (key != 0) gtk_widget_add_accelerator(row, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), row);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new(std::string(AppContext::identifier).c_str(), kIconName,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return false;
  if (!icon_file.empty()) app_indicator_set_icon_theme_path(indicator, icon_file.parent_path().c_str());
  app_indicator_set_icon_full(indicator, kIconName, std::string(AppContext::name).c_str());
  // Hosts show the title as the icon's tooltip; no text is shown beside it.
  app_indicator_set_title(indicator, std::string(AppContext::name).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator is passive, which hosts normally hide, so it has to be activated.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;  // the indicator stays for the life of the process
}

// ---- notifications ----------------------------------------------------------

void install_notifier(App& app, const fs::path& icon_file) {
  auto desktop = app.state().try_get<Desktop>();
  // Without a Desktop, or if libnotify cannot start, no notifier is installed.
  if (!desktop || !notify_init(std::string(AppContext::name).c_str())) return;
  // Shared because the notifier is stored as a copyable function and a mutex cannot be copied.
  auto mu = std::make_shared<std::mutex>();
  std::string icon = icon_file.string();
  desktop->set_notifier([mu, icon](const std::string& title, const std::string& body) -> Status {
    // libnotify keeps global state; one notification at a time.
    std::lock_guard lk(*mu);
    bool markup = false;
    // Asked anew for each notification, so the answer fits the server that is running now.
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next)
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    // The body is text from the page: where the server reads markup, escape it.
    gchar* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, icon.empty() ? nullptr : icon.c_str());
    g_free(escaped);
    GError* err = nullptr;
    const bool shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!shown) {
      // The message is copied before the error that holds it is freed.
      std::string text = err != nullptr ? err->message : "the notification could not be shown";
      if (err != nullptr) g_error_free(err);
      return Error(text);
    }
    return {};
  });
}

}  // namespace sonvale::shell

/*
 * Maps shortcut accelerators and tray item ids to events, window requests and spawned tasks, and
 * decides what a web view may do with a navigation. tray_menu and on_tray_item share the id
 * strings: a changed id must change in both language lists and in the handler, since an unmatched
 * one is ignored. decide_navigation relies on is_on_origin to tell the page's own addresses from
 * outside ones.
 */
#include "shell/actions.h"

#include <fmt/format.h>

#include "core/app.h"
#include "core/shutdown.h"
#include "core/windows.h"
#include "settings/settings.h"
#include "shell/desktop.h"

namespace sonvale::shell {

void on_shortcut(App& app, std::string_view accelerator, KeyState state) {
  if (state != KeyState::Pressed) return;
  if (accelerator == kRecordShortcut.accelerator) {
    app.events().emit(kRecordToggleEvent, nullptr);
  } else if (accelerator == kWidgetShortcut.accelerator) {
    toggle_widget(app.windows());
  }
}

std::string hotkey_failure_line(std::string_view shortcut_text, std::string_view reason) {
  return fmt::format("[hotkey] {} failed: {}", shortcut_text, reason);
}

std::vector<TrayItem> tray_menu(bool spanish) {
  if (spanish) {
    return {{"record", "Grabar ahora", kRecordShortcut},
            {"", "", std::nullopt},
            {"show", "Mostrar Sonvale", std::nullopt},
            {"widget", "Mostrar widget", kWidgetShortcut},
            {"folder", "Abrir carpeta de grabaciones", std::nullopt},
            {"", "", std::nullopt},
            {"quit", "Salir", std::nullopt}};
  }
  return {{"record", "Record now", kRecordShortcut},
          {"", "", std::nullopt},
          {"show", "Show Sonvale", std::nullopt},
          {"widget", "Show widget", kWidgetShortcut},
          {"folder", "Open recordings folder", std::nullopt},
          {"", "", std::nullopt},
          {"quit", "Quit", std::nullopt}};
}

std::vector<TrayItem> tray_menu(const Settings& settings) { return tray_menu(settings.ui_locale()); }

void on_tray_item(App& app, std::string_view id) {
  if (id == "record") {
    app.events().emit(kRecordToggleEvent, nullptr);
    if (app.windows().exists("main")) reveal_window(app.windows(), "main");
  } else if (id == "show") {
    if (app.windows().exists("main")) reveal_window(app.windows(), "main");
  } else if (id == "widget") {
    toggle_widget(app.windows());
  } else if (id == "folder") {
    auto desktop = app.state().try_get<Desktop>();
    if (!desktop) return;
    // The folder is not created here: a missing one simply does not open.
    app.runtime().spawn([desktop] { (void)open_recordings_folder(*desktop, std::nullopt); });
  } else if (id == "quit") {
    // The task holds app by reference, so App must outlive it. Owned services are shut down before
    // the exit is requested.
    app.runtime().spawn([&app] {
      shutdown_owned_services(app);
      app.request_exit(0);
    });
  }
}

bool is_on_origin(std::string_view origin, std::string_view uri) {
  // An empty origin is a prefix of every text, so it is rejected first.
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  // The URI is longer than the origin here, so the index is valid. With an origin ending in :80
  // and a URI going on as :8080/, next is '8' and the match fails.
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

Navigation decide_navigation(std::string_view origin, std::string_view uri, bool new_window, bool user_gesture) {
  // The page's own addresses are settled before the scheme test; otherwise a new window on an http
  // origin would be handed to the system's handler.
  if (is_on_origin(origin, uri) || uri == "about:blank") return new_window ? Navigation::Refuse : Navigation::Load;
  if ((new_window || user_gesture) && is_external_link_scheme(uri)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

}  // namespace sonvale::shell

#include "shell/actions.h"

#include <fmt/format.h>

#include "app.h"
#include "commands/config.h"
#include "desktop.h"
#include "paths.h"
#include "shutdown.h"
#include "windows.h"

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
  const std::string record(kRecordShortcut.text), widget(kWidgetShortcut.text);
  if (spanish) {
    return {{"record", "Grabar ahora", record},
            {"", "", ""},
            {"show", "Mostrar Sonvale", ""},
            {"widget", "Mostrar widget", widget},
            {"folder", "Abrir carpeta de grabaciones", ""},
            {"", "", ""},
            {"quit", "Salir", ""}};
  }
  return {{"record", "Record now", record},
          {"", "", ""},
          {"show", "Show Sonvale", ""},
          {"widget", "Show widget", widget},
          {"folder", "Open recordings folder", ""},
          {"", "", ""},
          {"quit", "Quit", ""}};
}

std::vector<TrayItem> tray_menu() { return tray_menu(config::ui_locale()); }

void on_tray_item(App& app, std::string_view id) {
  if (id == "record") {
    app.events().emit(kRecordToggleEvent, nullptr);
    if (app.windows().exists("main")) reveal_window(app.windows(), "main");
  } else if (id == "show") {
    if (app.windows().exists("main")) reveal_window(app.windows(), "main");
  } else if (id == "widget") {
    toggle_widget(app.windows());
  } else if (id == "folder") {
    auto home = paths::home_dir();
    auto desktop = app.state().try_get<Desktop>();
    if (!home || !desktop) return;
    // The folder is not created here: a missing one simply does not open.
    auto folder = *home / "Sonvale" / "Recordings";
    app.runtime().spawn([desktop, folder] { (void)desktop->open_path(folder); });
  } else if (id == "quit") {
    app.runtime().spawn([&app] {
      shutdown_owned_services(app);
      app.request_exit(0);
    });
  }
}

}  // namespace sonvale::shell

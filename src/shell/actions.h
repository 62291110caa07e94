// What the tray menu and the global shortcuts do, kept apart from GTK so that
// the same functions run in tests. The GTK layer only builds the menu from
// `tray_menu` and calls these handlers on its main loop.
//
// The handlers never block the loop: events are queued to the pages, window
// requests are answered by the loop itself, and whatever may wait (the system
// opener, the orderly shutdown) runs as a task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale {
class App;
class Settings;
}  // namespace sonvale

namespace sonvale::shell {

// The event that starts or stops a recording in the main page.
inline constexpr const char* kRecordToggleEvent = "global-record-toggle";

struct Shortcut {
  std::string_view accelerator;  // keybinder's form
  std::string_view text;         // as people read it, in messages and the menu
};
inline constexpr Shortcut kRecordShortcut{"<Ctrl><Shift>R", "Ctrl+Shift+R"};
inline constexpr Shortcut kWidgetShortcut{"<Ctrl><Shift>W", "Ctrl+Shift+W"};

enum class KeyState { Pressed, Released };

// A press of the record shortcut sends "global-record-toggle" to every window
// (the main window is not brought forward); a press of the widget shortcut
// toggles the widget. Releases and other shortcuts do nothing.
void on_shortcut(App& app, std::string_view accelerator, KeyState state);

// "[hotkey] {} failed: {}"
std::string hotkey_failure_line(std::string_view shortcut_text, std::string_view reason);

// One row of the tray menu; an empty id is the separator.
struct TrayItem {
  std::string id;
  std::string label;
  std::optional<Shortcut> shortcut;  // shown beside the label
};

// The menu, top to bottom, in Spanish or English.
std::vector<TrayItem> tray_menu(bool spanish);
// The menu in the interface language saved in the settings (read once, when
// the tray is built: a later change of language shows at the next start).
std::vector<TrayItem> tray_menu(const Settings& settings);

// The tray handler, by item id: "record", "show", "widget", "folder", "quit".
// Any other id does nothing.
void on_tray_item(App& app, std::string_view id);

// What the web views do with a navigation. The pages stay on their own
// origin ("http://127.0.0.1:<port>") and in their own window (no second
// window of the page); a web, mail or phone link that the user followed, or
// that asked for a new window, goes to the system's handler; everything else
// is refused.
enum class Navigation { Load, OpenExternally, Refuse };
Navigation decide_navigation(std::string_view origin, std::string_view uri, bool new_window, bool user_gesture);

// True when `uri` lies on `origin` exactly (not on a longer port or a host
// that merely starts with the same text).
bool is_on_origin(std::string_view origin, std::string_view uri);

}  // namespace sonvale::shell

// The tray icon with its menu, the two global shortcuts and desktop
// notifications: GTK, AppIndicator, keybinder and libnotify glue around the
// handlers of shell/actions.h.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

namespace sonvale {
class App;
}

namespace sonvale::shell {

// The application's icon (window and tray), drawn once and kept as a PNG file
// in the program's data folder, since the tray host loads it by file name.
// Null when it cannot be written.
GdkPixbuf* application_icon(std::filesystem::path* file);

// Registers Ctrl+Shift+R and Ctrl+Shift+W; a failure prints
// "[hotkey] {} failed: {}" and the program goes on without that shortcut.
void register_shortcuts(App& app);

// Builds the tray menu in the interface language and shows the tray icon.
// Returns false when the tray could not be created.
bool create_tray(App& app, const std::filesystem::path& icon_file);

// Routes show_notification to the desktop's notification server.
void install_notifier(App& app, const std::filesystem::path& icon_file);

}  // namespace sonvale::shell

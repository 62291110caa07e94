// The native shell: GTK 3 windows with WebKitGTK web views on the loopback
// bridge, the tray icon, the global shortcuts and notifications. Built into
// the window-layer module (shell/native_module.h), never into the executable.
#pragma once

namespace sonvale {
class App;
class BridgeServer;
}  // namespace sonvale

namespace sonvale::shell {

// Takes the main thread: creates the windows, runs the GTK main loop until the
// application exits and returns the exit status. Without a usable display it
// prints a diagnostic and returns 1.
int run_gtk_shell(App& app, BridgeServer& bridge);

}  // namespace sonvale::shell

#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <iostream>
#include <memory>

#include "bridge/server.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/shutdown.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/tray.h"

namespace sonvale::shell {

namespace {

// The end of the application, on the main loop. The first exit request hides
// the windows and runs the orderly shutdown on a task, so that the loop keeps
// answering the window requests of commands that are still running; the loop
// ends when the shutdown has finished. Later requests find it under way.
struct Exit {
  App& app;
  std::shared_ptr<MainLoop> loop;
  std::shared_ptr<GtkWindows> windows;
  bool started = false;
  int code = 0;

  void begin(int requested) {
    if (started) return;
    started = true;
    code = requested;
    for (const auto& label : windows->labels()) (void)windows->hide(label);
    app.runtime().spawn([this] {
      shutdown_owned_services(app);
      loop->post([] { gtk_main_quit(); });
    });
  }
};

gboolean on_signal(gpointer data) {
  static_cast<Exit*>(data)->begin(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_gtk_shell(App& app, BridgeServer& bridge) {
  g_set_prgname("sonvale");
  g_set_application_name(std::string(AppContext::name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "[shell] cannot open the display; start with --headless to run without windows\n";
    return 1;
  }

  // Installed before the launch token is handed to anyone (the web view, the
  // ready line), so no command can be in flight while they change.
  auto loop = std::make_shared<MainLoop>();
  app.runtime().set_serial(loop);

  std::filesystem::path icon_file;
  GdkPixbuf* icon = application_icon(&icon_file);
  if (icon != nullptr) gtk_window_set_default_icon(icon);

  const std::string origin = "http://127.0.0.1:" + std::to_string(bridge.port());
  auto windows = std::make_shared<GtkWindows>(app, loop, origin, bridge.launch_url(), icon);
  app.set_windows(windows);

  auto exit = std::make_unique<Exit>(Exit{app, loop, windows});
  app.set_exit_handler([loop, e = exit.get()](int code) { loop->post([e, code] { e->begin(code); }); });
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_signal, exit.get());

  register_shortcuts(app);
  if (!create_tray(app, icon_file)) {
    std::cerr << "Failed to setup app: the tray icon could not be created\n";
    return 1;
  }
  install_notifier(app, icon_file);
  install_file_chooser(app, loop, windows);

  std::cout << "ready " << bridge.launch_url() << std::endl;
  gtk_main();
  loop->stop();
  return exit->code;
}

}  // namespace sonvale::shell

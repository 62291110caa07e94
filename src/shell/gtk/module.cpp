// The module's entry: the table the executable looks up after opening
// sonvale-gtk.so (see shell/native_module.h).
#include <exception>
#include <iostream>

#include "shell/gtk/gtk_shell.h"
#include "shell/native_module.h"

namespace {

int run(sonvale::App* app, sonvale::BridgeServer* bridge) {
  // Nothing may unwind into the executable's start-up through the C table.
  try {
    return sonvale::shell::run_gtk_shell(*app, *bridge);
  } catch (const std::exception& e) {
    std::cerr << "[shell] " << e.what() << "\n";
  } catch (...) {
    std::cerr << "[shell] the window layer failed\n";
  }
  return 1;
}

constexpr SonvaleShellModule kTable{sonvale::shell::kShellModuleInterface, SONVALE_VERSION, &run};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SonvaleShellModule* sonvale_shell_module() { return &kTable; }

#include "lib.h"

#ifdef SONVALE_HAVE_GTK_SHELL
#include <iostream>

#include "shell/native_module.h"

namespace {

// The window layer is opened only here, when a window is about to be shown:
// a headless start never maps the toolkit's libraries.
int run_native_shell(sonvale::App& app, sonvale::BridgeServer& bridge) {
  auto module = sonvale::shell::open_shell_module();
  if (!module) {
    std::cerr << "[shell] " << module.error().text() << "\n";
    return 1;
  }
  return (*module)->run(&app, &bridge);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef SONVALE_HAVE_GTK_SHELL
  return sonvale::run(argc, argv, run_native_shell);
#else
  return sonvale::run(argc, argv);
#endif
}

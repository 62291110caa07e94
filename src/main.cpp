#include "lib.h"

#ifdef SONVALE_HAVE_GTK_SHELL
#include <cstdint>
#include <iostream>
#include <string_view>

#include "shell/native_module.h"

// The window layer's file, put into the executable by the build
// (cmake/EmbedModule.cmake).
extern "C" __attribute__((visibility("hidden"))) const char sonvale_gtk_module_image[];
extern "C" __attribute__((visibility("hidden"))) const uint64_t sonvale_gtk_module_image_size;

namespace {

// The window layer is opened only here, when a window is about to be shown:
// a headless start never maps the toolkit's libraries.
int run_native_shell(sonvale::App& app, sonvale::BridgeServer& bridge) {
  auto module = sonvale::shell::load_shell_module(
      std::string_view(sonvale_gtk_module_image, sonvale_gtk_module_image_size));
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

// The native window layer (GTK windows with WebKitGTK web views, the tray,
// the global shortcuts) is a module of its own, "sonvale-gtk.so", opened only
// when the program starts with a display. A headless start therefore maps
// none of the toolkit's libraries.
//
// The executable carries the module's bytes and loads it from memory, so the
// module is always the one built with it, wherever the program file is
// copied or however it is replaced. The module resolves the back end's
// symbols (App, the services) against the executable, which exports them.
// Its one entry, `sonvale_shell_module`, returns a table whose interface
// number and program version must equal the executable's own: a module of
// another build is refused rather than run against types it does not know.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace sonvale {
class App;
class BridgeServer;
}  // namespace sonvale

extern "C" {

struct SonvaleShellModule {
  uint32_t interface_version;   // kShellModuleInterface of the module's build
  const char* program_version;  // SONVALE_VERSION of the module's build
  // Takes the main thread until the application exits; returns its status.
  int (*run)(sonvale::App* app, sonvale::BridgeServer* bridge);
};

}  // extern "C"

namespace sonvale::shell {

// Raised whenever the table or the way the module uses the back end's types
// changes in a way an older module could not follow.
inline constexpr uint32_t kShellModuleInterface = 1;
inline constexpr const char* kShellModuleEntry = "sonvale_shell_module";
inline constexpr const char* kShellModuleFile = "sonvale-gtk.so";

// Loads the module whose file bytes are `image` and checks its table. The
// module is never closed: it owns the main thread for the rest of the
// process. Errors say why it was refused.
Result<const SonvaleShellModule*> load_shell_module(std::string_view image);

}  // namespace sonvale::shell

/*
 * Opens the window module from its embedded bytes and gives out its table only after three checks
 * in order: the library loaded, its entry gave a table that module_table accepts, and that table
 * has a run function.
 */
#include "shell/native_module.h"

#include <string>

#include "core/program_files.h"

namespace sonvale::shell {

Result<const SonvaleShellModule*> load_shell_module(std::string_view image) {
  auto lib = paths::open_embedded_library(kShellModuleFile, image);
  // Each refusal names the library's path and the --headless way out, so the callers below add
  // only the reason.
  auto refused = [&](const std::string& why) {
    return Error("the window layer (" + lib.path + ", built into the program) cannot be used: " + why +
                 "; start with --headless to run without windows");
  };
  if (lib.handle == nullptr) return refused(lib.failure);
  auto table = paths::module_table<SonvaleShellModule>(lib, kShellModuleEntry, kShellModuleInterface);
  if (!table) return refused(table.error().text());
  if ((*table)->run == nullptr) return refused("its table has no run function");
  return table;
}

}  // namespace sonvale::shell

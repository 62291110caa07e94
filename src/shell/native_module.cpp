#include "shell/native_module.h"

#include <string>

#include "core/program_files.h"

namespace sonvale::shell {

Result<const SonvaleShellModule*> load_shell_module(const std::vector<std::string>& candidates) {
  constexpr const char* kHint = "; start with --headless to run without windows";
  auto lib = paths::open_program_library(candidates);
  if (lib.path.empty()) return Error("the window layer was " + lib.failure + kHint);
  auto refused = [&](const std::string& why) {
    return Error("the window layer " + lib.path + " cannot be used: " + why + kHint);
  };
  if (lib.handle == nullptr) return refused(lib.failure);
  auto table = paths::module_table<SonvaleShellModule>(lib, kShellModuleEntry, kShellModuleInterface);
  if (!table) return refused(table.error().text());
  if ((*table)->run == nullptr) return refused("its table has no run function");
  return table;
}

Result<const SonvaleShellModule*> open_shell_module() {
  return load_shell_module(paths::program_library_candidates(kShellModuleFile));
}

}  // namespace sonvale::shell

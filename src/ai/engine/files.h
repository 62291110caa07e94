// Where the local model engine keeps its files, and which runtime executable
// it would launch. Only the file system and the environment are looked at,
// never the network. Each folder function creates the folders it names.
//
// The engine folder is $XDG_DATA_HOME/sonvale/engine:
//   engine/models          the runtime's model store (OLLAMA_MODELS)
//   engine/runtime         the installer's target and its download file
//   engine/runtime/bin/ollama   the program's own copy of the runtime
//   engine/ollama          a second accepted place for an own copy
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sonvale::ai::local_engine {

namespace fs = std::filesystem;

// "no data dir" without a data folder; otherwise the system's error text.
Result<fs::path> engine_dir();
Result<fs::path> models_dir();
Result<fs::path> runtime_dir();
// runtime/bin/ollama; only `runtime` is created.
Result<fs::path> engine_path();

// Depth first (last in, first out) through an unpacked tree for the first
// entry that is not a folder and is named "ollama" in any letter case.
// Linked folders are not entered, so a link back up the tree cannot make the
// search endless.
std::optional<fs::path> find_exe_in(const fs::path& root);

// The fixed system places (SONVALE_OLLAMA_SYSTEM_PATHS, colon-separated,
// default /usr/local/bin/ollama), then "ollama" in every absolute PATH entry.
// A candidate must be a regular file that this user may execute.
std::vector<fs::path> default_system_places();
std::optional<fs::path> probe_system_ollama(const std::vector<fs::path>& fixed_places);

// The system install, probed once for the life of its owner (the engine)
// and never refreshed: a runtime installed later is seen after a restart.
class SystemInstall {
 public:
  explicit SystemInstall(std::vector<fs::path> fixed_places = default_system_places())
      : places_(std::move(fixed_places)) {}
  const std::optional<fs::path>& path();

 private:
  std::vector<fs::path> places_;
  std::once_flag once_;
  std::optional<fs::path> path_;
};

// The own copy (runtime/bin/ollama, then engine/ollama), else the system
// install. Existence follows links; the kind of entry does not matter.
bool is_installed(SystemInstall& system);
std::optional<fs::path> resolve_engine_exe(SystemInstall& system);

// What the engine may execute for a candidate of `resolve_engine_exe`. The
// installer's copy under runtime/ is run only as the regular file it
// resolves to inside the runtime folder ("the engine executable is not a
// regular file inside its folder" otherwise); another candidate is the
// user's own choice and passes unchanged.
Result<fs::path> launch_path(const fs::path& candidate);

}  // namespace sonvale::ai::local_engine

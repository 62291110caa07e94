// Putting a verified update in place, and starting it.
//
// An update bundle is a gzip-compressed tar holding the new program as the
// regular entry `sonvale` (or `./sonvale`). It replaces the running
// executable through a temporary file in the same folder, so the swap is one
// rename: until then the old program is untouched, and a failure removes the
// temporary file. The new program must answer `--version` with
// "Sonvale {version}" before it is let in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale {
class App;
}

namespace sonvale::updates {

struct ReplaceParams {
  std::filesystem::path executable;  // the file to replace
  std::string version;               // what `--version` must name
  std::chrono::milliseconds version_timeout{10'000};
  // A gzip bomb must not fill the disk: the unpacked program stops here.
  uint64_t max_executable_bytes = 1ull << 30;
};

// Success, or why nothing was replaced (for the diagnostics).
Status replace_executable(std::string_view bundle, const ReplaceParams& params);

// The path of the running program and the arguments it was started with, as
// the kernel reports them (read once at start-up: after an update the path
// names the new file).
std::filesystem::path own_executable();
std::vector<std::string> own_arguments();

// Runs the orderly shutdown, marks every descriptor close-on-exec (so the
// bridge's port and the single-instance socket are free again), and replaces
// the process with `executable` with `arguments` and the current environment.
// Returns only when that fails.
Error restart_into(App& app, const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace sonvale::updates

#include "core/program_files.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

namespace sonvale::paths {

namespace fs = std::filesystem;

Result<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("the program's own path is unknown: " + ec.message());
  return exe.parent_path();
}

Result<fs::path> program_lib_dir() {
  auto dir = program_dir();
  if (!dir) return dir;
  return (*dir / ".." / "lib" / "sonvale").lexically_normal();
}

std::vector<std::string> program_library_candidates(const std::string& file, std::vector<std::string> more) {
  std::vector<std::string> out;
  if (auto dir = program_dir()) out.push_back((*dir / file).string());
  if (auto lib = program_lib_dir()) out.push_back((*lib / file).string());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

OpenedLibrary open_program_library(const std::vector<std::string>& candidates) {
  OpenedLibrary out;
  for (const auto& c : candidates) {
    if (c.empty() || (c.front() == '/' && ::access(c.c_str(), F_OK) != 0)) continue;
    out.path = c;
    out.handle = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (out.handle == nullptr) {
      const char* why = ::dlerror();
      out.failure = why != nullptr ? why : c + ": could not be loaded";
    }
    return out;
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  out.failure = "not found (looked for " + tried + ")";
  return out;
}

}  // namespace sonvale::paths

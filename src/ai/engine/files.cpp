/*
 * Finds the engine's folders and decides which executable to start. The folder functions build on
 * engine_dir and create what they return, whereas engine_path only names a file that may not
 * exist. resolve_engine_exe prefers the program's own copies to a system install, and launch_path
 * then checks the chosen path before it is started.
 */
#include "ai/engine/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/environment.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "settings/paths.h"

namespace sonvale::ai::local_engine {

namespace {

Result<fs::path> ensure(fs::path dir) {
  SONVALE_TRY(paths::create_dirs(dir));
  return dir;
}

// Follows links and accepts anything that exists, a folder or a file without execute permission
// included; runnable_file is the stricter test.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool runnable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Empty parts are dropped: "a::b" gives a and b, and an empty string gives an empty list.
std::vector<fs::path> split_list(std::string_view list) {
  std::vector<fs::path> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(std::string(list.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<fs::path> engine_dir() {
  auto data = paths::data_dir();
  if (!data) return Error("no data dir");
  return ensure(*data / "sonvale" / "engine");
}

Result<fs::path> models_dir() {
  auto dir = engine_dir();
  if (!dir) return dir.error();
  return ensure(*dir / "models");
}

Result<fs::path> runtime_dir() {
  auto dir = engine_dir();
  if (!dir) return dir.error();
  return ensure(*dir / "runtime");
}

Result<fs::path> engine_path() {
  auto dir = runtime_dir();
  if (!dir) return dir.error();
  return *dir / "bin" / "ollama";
}

std::optional<fs::path> find_exe_in(const fs::path& root) {
  // An explicit stack replaces recursion. Folders that cannot be listed are passed over, and since
  // linked folders are not entered, a link back to a parent cannot make the search endless.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto entries = fs_util::list_dir(dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      struct stat lst {};
      if (::lstat(entry.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        stack.push_back(entry);
        continue;
      }
      if (S_ISLNK(lst.st_mode)) {
        // A linked folder is neither searched nor a match.
        struct stat st {};
        if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      }
      const std::string name = entry.filename().native();
      if (name.size() == 6 && text::is_valid_utf8(name) && text::ascii_lower(name) == "ollama") return entry;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> default_system_places() {
  const char* v = environment::get("SONVALE_OLLAMA_SYSTEM_PATHS");
  // Only an unset variable brings the default. One that is set but empty yields no fixed places,
  // which leaves the search to PATH.
  if (v == nullptr) return {"/usr/local/bin/ollama"};
  return split_list(v);
}

std::optional<fs::path> probe_system_ollama(const std::vector<fs::path>& fixed_places) {
  for (const auto& p : fixed_places)
    if (runnable_file(p)) return p;
  const char* path = environment::get("PATH");
  if (path == nullptr || !text::is_valid_utf8(path)) return std::nullopt;
  for (const auto& dir : split_list(path)) {
    // A relative entry would make the answer depend on the working folder.
    if (!dir.is_absolute()) continue;
    auto candidate = dir / "ollama";
    if (runnable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

const std::optional<fs::path>& SystemInstall::path() {
  // The outcome is kept even when nothing was found, so an install made later goes unnoticed by
  // this object.
  std::call_once(once_, [this] { path_ = probe_system_ollama(places_); });
  return path_;
}

std::optional<fs::path> resolve_engine_exe(SystemInstall& system) {
  if (auto own = engine_path(); own && metadata_readable(*own)) return *own;
  if (auto dir = engine_dir(); dir && metadata_readable(*dir / "ollama")) return *dir / "ollama";
  return system.path();
}

Result<fs::path> launch_path(const fs::path& candidate) {
  auto own = engine_path();
  // Only the program's own engine is held to the checks below; any other candidate is returned as
  // it came.
  if (!own || candidate != *own) return candidate;
  const Error refused("the engine executable is not a regular file inside its folder");
  std::error_code ec;
  const fs::path root = fs::canonical(own->parent_path().parent_path(), ec);
  if (ec) return refused;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return refused;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
  // Both paths have their links resolved, so this compares real locations. With the root
  // /d/runtime, /d/runtime/bin/ollama gives bin/ollama and passes, while a link leading to
  // /usr/bin/ollama gives a path starting with ".." and is refused.
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return refused;
  return real;
}

bool is_installed(SystemInstall& system) { return resolve_engine_exe(system).has_value(); }

}  // namespace sonvale::ai::local_engine

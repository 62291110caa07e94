// Where the program's own files are, and how it opens the libraries it loads
// itself. Its modules (the window layer, the PDF reader) are carried inside
// the executable and loaded from memory, so that replacing the one program
// file replaces them too; ONNX Runtime, a third-party library, is a file:
// beside the executable, in `<prefix>/lib/sonvale` beside `<prefix>/bin`, or
// the system's.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale::paths {

Result<std::filesystem::path> program_dir();
Result<std::filesystem::path> program_lib_dir();

// `file` beside the executable and in program_lib_dir, in that order (those
// that can be known), followed by `more`.
std::vector<std::string> program_library_candidates(const std::string& file, std::vector<std::string> more = {});

// A library opened with every symbol bound at once (RTLD_NOW), so that one
// that does not fit fails here with the linker's own text rather than later
// in a call. It is never closed: what it holds lives as long as the process.
struct OpenedLibrary {
  void* handle = nullptr;
  std::string path;     // the candidate opened or tried; empty when none exists
  std::string failure;  // why `handle` is null
};
// Tries the first candidate that exists (a bare name goes to the system's
// library search).
OpenedLibrary open_program_library(const std::vector<std::string>& candidates);

// The library whose file bytes are `image` (a module the executable
// carries), written to a sealed anonymous in-memory file called `name` and
// opened from there as open_program_library would. `path` is `name`.
OpenedLibrary open_embedded_library(const std::string& name, std::string_view image);

// The table returned by the module's entry function `entry` (a Table with
// `interface_version` and `program_version`), when both are this build's
// own: a module of another build is refused rather than called. The error
// says why, for the caller to name the module.
template <class Table>
Result<const Table*> module_table(const OpenedLibrary& lib, const char* entry, uint32_t interface_version) {
  using Entry = const Table* (*)();
  auto fn = lib.handle != nullptr ? reinterpret_cast<Entry>(::dlsym(lib.handle, entry)) : nullptr;
  const Table* table = fn != nullptr ? fn() : nullptr;
  if (table == nullptr) return Error(std::string("it has no ") + entry + " entry");
  const std::string version = table->program_version != nullptr ? table->program_version : "";
  if (table->interface_version != interface_version || version != SONVALE_VERSION)
    return Error("it belongs to another build (interface " + std::to_string(table->interface_version) +
                 ", version " + version + "; this program: interface " + std::to_string(interface_version) +
                 ", version " + SONVALE_VERSION + ")");
  return table;
}

}  // namespace sonvale::paths

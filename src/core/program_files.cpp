#include "core/program_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs_util.h"
#include "core/unique_fd.h"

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

namespace {

// dlopen of `file` into `out`, with the loader's reason when it fails.
void open_now(const std::string& file, OpenedLibrary& out) {
  out.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (out.handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = why != nullptr ? why : out.path + ": could not be loaded";
  }
}

// The kernel's flag for a memory file that can never be made executable
// (Linux 6.3); older kernels refuse it as unknown. The loader maps the file
// itself, so the flag takes nothing from it.
constexpr unsigned kNoExecSeal = 0x0008U;

UniqueFd memory_file(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kNoExecSeal);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return UniqueFd(fd);
}

}  // namespace

OpenedLibrary open_program_library(const std::vector<std::string>& candidates) {
  OpenedLibrary out;
  for (const auto& c : candidates) {
    if (c.empty() || (c.front() == '/' && ::access(c.c_str(), F_OK) != 0)) continue;
    out.path = c;
    open_now(c, out);
    return out;
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  out.failure = "not found (looked for " + tried + ")";
  return out;
}

OpenedLibrary open_embedded_library(const std::string& name, std::string_view image) {
  OpenedLibrary out;
  out.path = name;
  UniqueFd fd = memory_file(name);
  if (!fd) {
    out.failure = "no in-memory file for it: " + fs_util::errno_text(errno);
    return out;
  }
  auto written = fs_util::write_all(fd.get(), image);
  if (!written) {
    out.failure = "it could not be written to memory: " + written.error().text();
    return out;
  }
  // What the loader maps can no longer change under it. A kernel without
  // seals still loads the file, which nothing else can reach.
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  open_now(proc, out);
  if (out.handle == nullptr) return out;
  // Kept open, like the library: the loader's record names the library by
  // this descriptor, and code in the process that reads a loaded library's
  // file by that name (a sanitizer's symboliser) still finds it.
  (void)fd.release();
  return out;
}

}  // namespace sonvale::paths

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

namespace {

// The kernel's flag for a memory file that can never be made executable
// (Linux 6.3); older kernels refuse it as unknown. The loader maps the file
// itself, so the flag takes nothing from it.
constexpr unsigned kNoExecSeal = 0x0008U;

UniqueFd memory_file(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kNoExecSeal);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return UniqueFd(fd);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(fs_util::errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

OpenedLibrary open_embedded_library(const std::string& name, std::string_view image) {
  OpenedLibrary out;
  out.path = name;
  UniqueFd fd = memory_file(name);
  if (!fd) {
    out.failure = "no in-memory file for it: " + fs_util::errno_text(errno);
    return out;
  }
  auto written = write_all(fd.get(), image);
  if (!written) {
    out.failure = "it could not be written to memory: " + written.error().text();
    return out;
  }
  // What the loader maps can no longer change under it. A kernel without
  // seals still loads the file, which nothing else can reach.
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  out.handle = ::dlopen(proc.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (out.handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = why != nullptr ? why : name + ": could not be loaded";
    return out;
  }
  // Kept open, like the library: the loader's record names the library by
  // this descriptor, and code in the process that reads a loaded library's
  // file by that name (a sanitizer's symboliser) still finds it.
  (void)fd.release();
  return out;
}

}  // namespace sonvale::paths

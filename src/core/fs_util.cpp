/*
 * Wraps the POSIX calls for listing, examining, writing and creating files and folders. Most
 * helpers turn errno into an error carrying the system's text; open_private leaves errno to its
 * caller, and raise_descriptor_limit answers with a number.
 */
#include "core/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace sonvale::fs_util {

std::string errno_text(int err) { return std::strerror(err); }

Result<std::vector<fs::path>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(errno_text(errno));
  std::vector<fs::path> out;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // closedir may overwrite errno, so the cause is saved before it runs.
        int err = errno;
        ::closedir(d);
        return Error(errno_text(err));  // a failed listing is not a shorter one
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return out;
}

Result<struct stat> stat_path(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Error(errno_text(errno));
  return st;
}

std::string extension(const fs::path& p) {
  std::string ext = p.filename().extension().string();
  return ext.empty() ? std::string() : ext.substr(1);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would only be asked again.
    if (n <= 0) return Error(errno_text(n < 0 ? errno : EIO));
    // A short write is no error: after 3 of 10 bytes, the loop goes on with the other 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status create_private_dirs(const fs::path& dir) { return create_dirs(dir, kPrivateDirMode); }

Status create_dirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Each missing level is made here, so that the mode applies to all of them.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    // EEXIST is let through because another process may create the folder after the check above.
    // If the last name belongs to a file instead, the check after the loop reports it.
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return Error(errno_text(errno));
  }
  if (!fs::is_directory(dir, ec)) return Error(errno_text(ENOTDIR));
  return {};
}

UniqueFd open_private(const fs::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  // Zero means that the limit could not even be read.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur >= lim.rlim_max) return lim.rlim_cur;
  rlim_t want = lim.rlim_max;
  // The soft limit may not pass fs.nr_open (an unlimited hard limit does).
  rlim_t nr_open = 1 << 20;
  if (std::ifstream f("/proc/sys/fs/nr_open"); f) {
    unsigned long long v = 0;
    if (f >> v && v > 0) nr_open = static_cast<rlim_t>(v);
  }
  // With nr_open at 1048576, an unlimited hard limit asks for 1048576, while a hard limit of 4096
  // is asked for as it is.
  if (want == RLIM_INFINITY || want > nr_open) want = nr_open;
  if (want <= lim.rlim_cur) return lim.rlim_cur;
  struct rlimit raised = lim;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return lim.rlim_cur;
  return want;
}

}  // namespace sonvale::fs_util

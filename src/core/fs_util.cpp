#include "core/fs_util.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace sonvale::fs_util {

std::string errno_text(int err) { return std::strerror(err); }

Result<std::vector<fs::path>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(errno_text(errno));
  std::vector<fs::path> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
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

}  // namespace sonvale::fs_util

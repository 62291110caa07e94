// File-system helpers with the operating system's error texts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace sonvale::fs_util {

namespace fs = std::filesystem;

// strerror text of an errno value ("No such file or directory").
std::string errno_text(int err);

// The entries of a folder in the order the folder lists them (no "." or
// ".."). Failing to open or to read the folder is an error.
Result<std::vector<fs::path>> list_dir(const fs::path& dir);

// stat(2), following symbolic links.
Result<struct stat> stat_path(const fs::path& p);

// Extension of a path without its dot ("" when none; a name whose only dot is
// its first character has none).
std::string extension(const fs::path& p);

// A scratch folder removed with everything in it when its owner goes away,
// however the work ends. The owner creates the folder; a failed removal is
// ignored (the start-up sweep catches what is left).
class ScratchDir {
 public:
  explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace sonvale::fs_util

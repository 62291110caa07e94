// File-system helpers with the operating system's error texts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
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

}  // namespace sonvale::fs_util

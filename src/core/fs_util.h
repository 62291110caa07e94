// File-system helpers with the operating system's error texts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace sonvale::fs_util {

namespace fs = std::filesystem;

// strerror text of an errno value ("No such file or directory").
std::string errno_text(int err);

// The entries of a folder in the order the folder lists them (no "." or
// ".."). Failing to open or to read the folder is an error.
Result<std::vector<fs::path>> list_dir(const fs::path& dir);

// write(2) until every byte of `bytes` is written, again after an
// interruption. The error is the operating system's text.
Status write_all(int fd, std::string_view bytes);

// stat(2), following symbolic links.
Result<struct stat> stat_path(const fs::path& p);

// Extension of a path without its dot ("" when none; a name whose only dot is
// its first character has none).
std::string extension(const fs::path& p);

// ---- owner-only creation ----
// Meeting content is private: the folders and files the program creates for
// it (~/Sonvale, the recordings, the database, waveform caches, knowledge-base
// copies) are owner-only whatever the process's file-creation mask. What
// already exists keeps its mode: nothing is ever chmod-ed.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` and each missing parent as an owner-only folder (0700).
// Folders that exist already are left as they are. The error is the
// operating system's text.
Status create_private_dirs(const fs::path& dir);
// The same with another mode (still subject to the file-creation mask).
Status create_dirs(const fs::path& dir, mode_t mode);

// open(2) of `path` with `flags` (O_CLOEXEC is added); a file that this
// creates (flags with O_CREAT) is owner-only (0600). An empty descriptor on
// failure, with errno set.
UniqueFd open_private(const fs::path& path, int flags);

// Raises this process's soft limit on open descriptors to its hard limit
// (or to the most the kernel allows, when the hard limit is higher), so that
// a burst of connections cannot exhaust a low default. Returns the soft
// limit in force afterwards.
uint64_t raise_descriptor_limit();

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

// The user's folders. Every path derives from HOME and the XDG variables, read
// on each call, so that tests can redirect them.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace sonvale::paths {

namespace fs = std::filesystem;

// $HOME, or the password database's entry; none when neither is known.
std::optional<fs::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share (the application-support
// folder of the program).
std::optional<fs::path> data_dir();
// $XDG_RUNTIME_DIR when set and absolute.
std::optional<fs::path> runtime_dir();
// The data folder ~/Sonvale (database, recordings, projects, model cache).
Result<fs::path> sonvale_dir();
// The recordings folder ~/Sonvale/Recordings (audio files, waveform cache),
// not created. "Cannot find home dir" without a home folder.
Result<fs::path> recordings_dir();
// The same, created with its missing parents owner-only (0700: meeting
// content is private); folders that exist keep their mode.
Result<fs::path> ensure_recordings_dir();
// The operating system's temporary folder ($TMPDIR or /tmp).
fs::path temp_dir();

// Creates a folder and its missing parents with the given mode for the new
// folders (before the process mask). Returns the operating system's text.
Status create_dirs(const fs::path& dir, fs::perms mode = fs::perms::all);

// Writes a whole file atomically: a temporary file beside it, fsync, rename,
// fsync of the folder. The new file gets `mode`.
Status write_file_atomic(const fs::path& path, std::string_view bytes,
                         fs::perms mode = fs::perms::owner_read | fs::perms::owner_write);

// Reads a whole file. The error is the operating system's text.
Result<std::string> read_file(const fs::path& path);

// Removes the scratch folders that earlier runs left in `temp` (after a
// crash): entries named `prefix` followed by a UUID, and only real folders of
// this user; links are never followed. Call only once no other instance of
// the program can be using them.
void sweep_scratch_dirs(const fs::path& temp, std::string_view prefix);

// True when `name` can stand as one path component that comes from the page:
// not empty, no separator, no NUL, not "." or "..".
bool is_safe_component(std::string_view name);

}  // namespace sonvale::paths

// Start at login through an XDG autostart entry: a desktop file in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that the session
// starts when the user logs in. The entry runs this executable without
// arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale::autostart {

// The entry's path; "Cannot find home dir" when neither XDG_CONFIG_HOME nor a
// home folder is known.
Result<std::filesystem::path> entry_path();

// The whole desktop file for `exe`.
std::string desktop_entry(const std::filesystem::path& exe);

// One argument of an Exec line, quoted and escaped as desktop files want it
// (reserved characters, field codes, the file's own backslash escapes).
std::string exec_argument(std::string_view arg);

// Writes the entry (replacing an older one, so that a moved executable is
// followed) or removes it; a missing entry is already removed.
Status set_enabled(bool enabled, const std::filesystem::path& exe);

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_executable();

}  // namespace sonvale::autostart

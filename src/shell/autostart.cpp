/*
 * Builds the text of a desktop file that starts a given executable at login, and writes or deletes
 * it at the path entry_path works out. set_enabled ties the parts together: desktop_entry fills in
 * the Exec line through exec_argument, and the result replaces the old file in one step.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <cstring>

#include "core/app_context.h"
#include "core/environment.h"
#include "settings/paths.h"

namespace sonvale::autostart {

namespace fs = std::filesystem;

Result<fs::path> entry_path() {
  fs::path config;
  // A relative or empty XDG_CONFIG_HOME is skipped as if unset, and the home folder is used.
  if (const char* x = environment::get("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    config = x;
  } else if (auto home = paths::home_dir()) {
    config = *home / ".config";
  } else {
    return Error("Cannot find home dir");
  }
  return config / "autostart" / (std::string(AppContext::identifier) + ".desktop");
}

std::string exec_argument(std::string_view arg) {
  // Quoting rules of the Exec key first, then the escapes that every string
  // value of a desktop file gets.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // A percent sign alone needs no quotes: a%b becomes a%%b.
  const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';  // a literal percent, not a field code
  }
  if (needs_quotes) quoted += '"';

  // This pass must come second, because it also doubles the backslashes that quoting added. For
  // a$b the first pass gives "a\$b" and this one "a\\$b"; one backslash in the argument ends up as
  // four.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry(const fs::path& exe) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + std::string(AppContext::name) + "\n";
  out += "Exec=" + exec_argument(exe.string()) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

Status set_enabled(bool enabled, const fs::path& exe) {
  auto path = entry_path();
  if (!path) return path.error();
  if (!enabled) {
    std::error_code ec;
    // For a missing file remove returns false and leaves ec clear, so disabling twice succeeds.
    fs::remove(*path, ec);
    if (ec) return Error(ec.message());
    return {};
  }
  SONVALE_TRY(paths::create_dirs(path->parent_path()));
  return paths::write_file_atomic(*path, desktop_entry(exe),
                                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return p;
}

}  // namespace sonvale::autostart

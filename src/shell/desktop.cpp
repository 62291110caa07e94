/*
 * Reaches the desktop through GIO for links, folders and sound settings, and through installed
 * callbacks for notifications and file dialogs. Paths are turned into file URIs by open_path and
 * end in the virtual open_uri, so an override of that one method sees them too. The free functions
 * at the end check text given by a caller before it gets to a Desktop. mu_ guards just the two
 * callbacks.
 */
#include "shell/desktop.h"

#include <gio/gio.h>

#include <array>
#include <memory>

#include "core/text_util.h"
#include "settings/paths.h"
#include "shell/autostart.h"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Takes ownership of the error, which is freed on return after its message has been copied. A null
// error gives "unknown error", and the deleter is not run for it.
std::string take_message(GError* e) {
  GErrorPtr owned(e);
  return e != nullptr ? std::string(e->message) : std::string("unknown error");
}

// Settings programs that show the sound devices and their permissions, tried
// in this order: GNOME, KDE Plasma, then the stand-alone mixers.
struct SettingsProgram {
  const char* program;
  const char* command_line;
};
// The order matters: open_sound_settings launches the first program found in PATH and looks no
// further.
constexpr std::array<SettingsProgram, 4> kSoundSettings{{
    {"gnome-control-center", "gnome-control-center sound"},
    {"systemsettings", "systemsettings kcm_pulseaudio"},
    {"pavucontrol", "pavucontrol"},
    {"pavucontrol-qt", "pavucontrol-qt"},
}};

}  // namespace

Status Desktop::open_uri(const std::string& uri) {
  GError* err = nullptr;
  // GIO launches the handler itself (or over D-Bus); no shell is involved and
  // the child does not inherit our blocked signals.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return Error(take_message(err));
  return {};
}

Result<bool> Desktop::open_sound_settings() {
  for (const auto& s : kSoundSettings) {
    gchar* found = g_find_program_in_path(s.program);
    if (found == nullptr) continue;
    // Only the program's presence matters; the path found is an allocated string that the caller
    // must free.
    g_free(found);
    GError* err = nullptr;
    std::unique_ptr<GAppInfo, GObjectUnref> info(
        g_app_info_create_from_commandline(s.command_line, s.program, G_APP_INFO_CREATE_NONE, &err));
    if (!info) return Error(take_message(err));
    // A program that is present but fails to launch ends the search with its error; the later
    // entries are not tried.
    if (!g_app_info_launch(info.get(), nullptr, nullptr, &err)) return Error(take_message(err));
    return true;
  }
  return false;
}

Status Desktop::set_autostart(bool enabled) {
  auto exe = autostart::current_executable();
  if (!exe) return exe.error();
  return autostart::set_enabled(enabled, *exe);
}

Status Desktop::open_path(const fs::path& path) {
  std::error_code ec;
  // g_filename_to_uri accepts absolute paths only. For a path that is already absolute, ec stays
  // clear.
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Error(ec.message());
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(abs.c_str(), nullptr, &err);
  if (uri == nullptr) return Error(take_message(err));
  std::string text(uri);
  g_free(uri);
  return open_uri(text);
}

Status Desktop::notify(const std::string& title, const std::string& body) {
  Notifier n;
  {
    // The callback is copied under the lock and called after its release, so a slow notifier holds
    // up no other thread and may call set_notifier itself without a deadlock. A notifier replaced
    // meanwhile can still finish this call.
    std::lock_guard lk(mu_);
    n = notifier_;
  }
  if (!n) return {};
  return n(title, body);
}

void Desktop::set_notifier(Notifier notifier) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(notifier);
}

Result<ChosenFiles> Desktop::choose_files(const FileDialogOptions& options) {
  FileChooser c;
  {
    // Copied out as in notify; here the call lasts as long as the dialog is open, and holding mu_
    // would block notifications too.
    std::lock_guard lk(mu_);
    c = chooser_;
  }
  if (!c) return Error("file dialogs need the desktop windows (the program runs without a display)");
  return c(options);
}

void Desktop::set_file_chooser(FileChooser chooser) {
  std::lock_guard lk(mu_);
  chooser_ = std::move(chooser);
}

bool is_external_link_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  // The whole scheme is compared, whatever its case: HTTPS:x passes, while httpsx:y does not.
  const std::string scheme = text::ascii_lower(uri.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

Status open_folder_or_https(Desktop& desktop, const std::string& path) {
  if (path.size() >= 8 && text::ascii_lower(std::string_view(path).substr(0, 8)) == "https://")
    return desktop.open_uri(path);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return Error("not an existing folder or an https address");
  return desktop.open_path(path);
}

Status open_recordings_folder(Desktop& desktop, const std::optional<std::string>& recording_id) {
  auto folder = paths::recordings_dir();
  if (!folder) return folder.error();
  // Remains the folder when no id is given or neither file is found, so an id without a recording
  // still opens the folder.
  fs::path target = *folder;
  if (recording_id) {
    // Must run before the id is joined to the folder, since a separator in it could lead
    // elsewhere.
    if (!paths::is_safe_component(*recording_id)) return Error("invalid recording id");
    for (const char* ext : {".webm", ".wav"}) {
      fs::path candidate = *folder / (*recording_id + ext);
      std::error_code ec;
      (void)fs::status(candidate, ec);
      if (!ec) {
        target = candidate;
        break;
      }
    }
  }
  return desktop.open_path(target);
}

}  // namespace sonvale

// The desktop services that the commands and the tray use besides the
// windows: the system opener, start at login, the sound settings and
// notifications, the open dialog. Registered once at start-up; the native
// shell installs its notifier and its file chooser into it.
//
// Thread-safe. Every call may block its thread until the launcher or the
// notification server has answered, so code on the GTK main loop hands these
// calls to a task. Failures are the text that GIO, the file system or the
// notification server reported.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sonvale {

struct FileDialogOptions {
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
  };
  bool multiple = false;
  bool directory = false;
  std::vector<Filter> filters;
  std::string window = "main";  // the dialog's parent
};

// The chosen paths, or none when the user cancelled.
using ChosenFiles = std::optional<std::vector<std::string>>;

class Desktop {
 public:
  using Notifier = std::function<Status(const std::string& title, const std::string& body)>;
  using FileChooser = std::function<Result<ChosenFiles>(const FileDialogOptions& options)>;

  virtual ~Desktop() = default;

  // Hands a URI (file:, https:, mailto: …) to its default application through
  // GIO, never through a shell, and waits for the launcher's answer.
  virtual Status open_uri(const std::string& uri);

  // Opens the desktop's sound settings (where the user allows the microphone
  // and picks devices). False when no settings program that we know exists.
  virtual Result<bool> open_sound_settings();

  // Adds or removes the XDG autostart entry that starts this executable at
  // login (see autostart.h).
  virtual Status set_autostart(bool enabled);

  // A local path (absolute, or relative to the working folder) as a file URI
  // through open_uri.
  Status open_path(const std::filesystem::path& path);

  // Shows a notification through the notifier that the native shell installed;
  // without one (no display) nothing is shown and this succeeds.
  Status notify(const std::string& title, const std::string& body);
  void set_notifier(Notifier notifier);

  // Asks the user for files or a folder through the file chooser that the
  // native shell installed; blocks until the dialog is answered. Without a
  // display there is no dialog and this fails.
  Result<ChosenFiles> choose_files(const FileDialogOptions& options);
  void set_file_chooser(FileChooser chooser);

 private:
  std::mutex mu_;
  Notifier notifier_;
  FileChooser chooser_;
};

// The schemes that a page may hand to the system opener: web, mail and phone.
bool is_external_link_scheme(std::string_view uri);

// Opens an existing folder or an https address and refuses anything else, so
// that a page cannot launch arbitrary files or schemes through the opener.
Status open_folder_or_https(Desktop& desktop, const std::string& path);

// Opens the recordings folder, or the recording's own file (.webm, then .wav)
// when `recording_id` names one that exists. The id becomes part of a path, so
// it must be one plain file name ("invalid recording id").
Status open_recordings_folder(Desktop& desktop, const std::optional<std::string>& recording_id);

}  // namespace sonvale

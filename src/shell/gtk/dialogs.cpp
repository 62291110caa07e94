/*
 * Lets the back end ask the user for files or a folder and wait for the answer. The function
 * installed in Desktop runs on the caller's thread: it posts the opening of the dialog to the main
 * loop and then blocks on a future. The promise behind that future travels with the request into
 * the dialog's response handler, which fulfils it and drops the dialog. GTK is touched only in the
 * posted job and in the handler, both on the main loop.
 */
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <future>

#include "core/app.h"
#include "core/app_context.h"
#include "core/text_util.h"
#include "shell/desktop.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/main_loop.h"

namespace sonvale::shell {

namespace {

using Answer = std::promise<Result<ChosenFiles>>;

// "*.[mM][pP]3": GTK's patterns are case-sensitive, file names are not.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : text::ascii_lower(extension)) {
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 'a' + 'A');
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character in an extension must match itself, so it goes in brackets: "a*" gives
      // "*.[aA][*]".
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Takes back the promise that open_dialog released, so it must run once per dialog. Any response
// but ACCEPT leaves the result without a value, which differs from an accepted but empty list.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  ChosenFiles chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      // The path is null for a file that has no local path; such a file is left out.
      if (gchar* path = g_file_get_path(G_FILE(f->data))) {
        chosen->emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  answer->set_value(std::move(chosen));
  g_object_unref(dialog);
}

void open_dialog(GtkWindows& windows, const FileDialogOptions& o, std::unique_ptr<Answer> answer) {
  // An unknown window label gives a null parent, and the dialog then opens without one.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      std::string(AppContext::name).c_str(), windows.window(o.window),
      o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here the response handler owns the promise.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), answer.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void install_file_chooser(App& app, std::shared_ptr<MainLoop> loop, std::shared_ptr<GtkWindows> windows) {
  auto desktop = app.state().try_get<Desktop>();
  if (!desktop) return;
  desktop->set_file_chooser([loop, windows](const FileDialogOptions& o) -> Result<ChosenFiles> {
    // The dialog answers on the main loop, so the main loop cannot wait for it.
    if (loop->on_main_thread()) return Error("the file dialog cannot be opened from the main loop");
    auto answer = std::make_unique<Answer>();
    auto result = answer->get_future();
    // Until the dialog opens the job owns the promise; a job dropped at exit
    // breaks it.
    auto owned = std::make_shared<std::unique_ptr<Answer>>(std::move(answer));
    loop->post([windows, o, owned] { open_dialog(*windows, o, std::move(*owned)); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return Error("the window layer has stopped");
    }
  });
}

}  // namespace sonvale::shell

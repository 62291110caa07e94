// The page's open dialog as a GTK native file chooser (the desktop portal
// where one runs), parented to the calling window.
#pragma once

#include <memory>

namespace sonvale {
class App;
}

namespace sonvale::shell {

class GtkWindows;
class MainLoop;

void install_file_chooser(App& app, std::shared_ptr<MainLoop> loop, std::shared_ptr<GtkWindows> windows);

}  // namespace sonvale::shell

// The two application windows as GTK windows, each filled by a WebKit web
// view on the loopback bridge, behind the back end's `Windows` interface.
//
// The windows are created once and never destroyed (closing one hides it).
// Every operation runs on the GTK main loop; calls from other threads wait
// for the loop's answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/windows.h"
#include "shell/gtk/main_loop.h"

namespace sonvale {
class App;
}

namespace sonvale::shell {

class GtkWindows final : public Windows {
 public:
  // Creates the windows of the application context (main shown, widget
  // hidden) and starts loading their pages from `origin`
  // ("http://127.0.0.1:<port>"): main through the launch URL, which sets the
  // session cookie, and the widget once main's page has arrived.
  GtkWindows(App& app, std::shared_ptr<MainLoop> loop, std::string origin, std::string launch_url,
             GdkPixbuf* icon);
  ~GtkWindows() override;

  GtkWindow* window(const std::string& label) const;

  std::vector<std::string> labels() override;
  bool exists(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status focus(const std::string& label) override;
  Status minimize(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status maximize(const std::string& label) override;
  Status unmaximize(const std::string& label) override;
  Status start_drag(const std::string& label) override;
  Status start_resize(const std::string& label, ResizeEdge edge) override;
  Status set_size(const std::string& label, int width, int height) override;

  struct Entry;

 private:
  template <class R, class F>
  R on_window(const std::string& label, F&& f);

  App& app_;
  std::shared_ptr<MainLoop> loop_;
  std::vector<std::string> order_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // fixed after construction
};

}  // namespace sonvale::shell

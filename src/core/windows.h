// The window layer as the back end sees it: the two windows, "main" and
// "widget", addressed by label.
//
// The native shell implements it with GTK windows; its calls may come from any
// thread and are carried out on the GTK main loop (questions wait for their
// answer). Without a display, `RecordedWindows` keeps the state that the
// windows would have, so every window command behaves the same there and can
// be tested without a display. Operations on a label that names no window
// fail with "window not found: <label>".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale {

// The edge or corner of a window that a resize drag pulls.
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// "north", "south", "east", "west", "north-east", "north-west", "south-east",
// "south-west"; anything else is none.
std::optional<ResizeEdge> parse_resize_edge(std::string_view name);

class Windows {
 public:
  virtual ~Windows() = default;

  // The labels of the windows that exist, in creation order.
  virtual std::vector<std::string> labels() = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;

  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  // Shows the window if needed, raises it and gives it the keyboard focus.
  virtual Status focus(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status maximize(const std::string& label) = 0;
  virtual Status unmaximize(const std::string& label) = 0;

  // Frameless windows are moved and resized by the page: these hand the
  // pointer that is pressed right now to the window manager (or to GTK's own
  // emulation where none runs). Fail when the window is not shown.
  virtual Status start_drag(const std::string& label) = 0;
  virtual Status start_resize(const std::string& label, ResizeEdge edge) = 0;
  // Logical pixels; a size below the window's minimum is raised to it.
  virtual Status set_size(const std::string& label, int width, int height) = 0;
};

// Brings a window forward: out of the minimised state, shown, focused. Each
// request is made on its own and a failure of one is ignored.
void reveal_window(Windows& windows, const std::string& label);

// The tray's and the shortcut's toggle of the widget: hides it when visible,
// else reveals it. Never fails; without a widget window it does nothing.
void toggle_widget(Windows& windows);

// The page's own widget buttons. Without a widget window each does nothing;
// otherwise only the show or the hide can fail, the focus that follows a
// show being a wish.
Status show_widget(Windows& windows);
Status hide_widget(Windows& windows);
// Hides the widget when it is visible, else shows it.
Status show_or_hide_widget(Windows& windows);

// Maximizes the window, or restores it when it is maximized already.
Status toggle_maximized(Windows& windows, const std::string& label);

// The window layer without a display: the recorded state of each window of
// the application context, changed by the operations exactly as the native
// windows would change. Thread-safe.
class RecordedWindows final : public Windows {
 public:
  struct State {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    int drags = 0;                      // move drags started
    std::optional<ResizeEdge> last_resize;  // edge of the last resize drag
  };

  // The windows of the application context, as they are at start-up.
  RecordedWindows();

  std::optional<State> state(const std::string& label);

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

 private:
  template <class F>
  auto with(const std::string& label, F&& f) -> decltype(f(std::declval<State&>()));

  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, State> windows_;
};

// The error of an operation on a label that names no window.
Error window_not_found(const std::string& label);

}  // namespace sonvale

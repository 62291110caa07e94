/*
 * Combines single window requests into the actions that the program offers, and provides a window
 * layer that exists only as recorded state. The free functions work through the Windows interface,
 * so they behave alike over either kind of window. RecordedWindows fills its map once, in the
 * constructor, and no later call adds or removes an entry; from then on each access to the map
 * holds mu_.
 */
#include "core/windows.h"

#include <algorithm>
#include <array>

#include "core/app_context.h"

namespace sonvale {

namespace {

constexpr std::array<std::pair<ResizeEdge, std::string_view>, 8> kEdges{{
    {ResizeEdge::North, "north"},
    {ResizeEdge::South, "south"},
    {ResizeEdge::East, "east"},
    {ResizeEdge::West, "west"},
    {ResizeEdge::NorthEast, "north-east"},
    {ResizeEdge::NorthWest, "north-west"},
    {ResizeEdge::SouthEast, "south-east"},
    {ResizeEdge::SouthWest, "south-west"},
}};

const std::string kWidget = "widget";

}  // namespace

// The match is exact and case-sensitive, so "North" or "northeast" gives no edge.
std::optional<ResizeEdge> parse_resize_edge(std::string_view name) {
  for (const auto& [edge, text] : kEdges)
    if (text == name) return edge;
  return std::nullopt;
}

Error window_not_found(const std::string& label) { return Error("window not found: " + label); }

void reveal_window(Windows& windows, const std::string& label) {
  (void)windows.unminimize(label);
  (void)windows.show(label);
  (void)windows.focus(label);
}

void toggle_widget(Windows& windows) {
  if (!windows.exists(kWidget)) return;
  auto visible = windows.is_visible(kWidget);
  // A failed query counts as not visible, so the toggle then tries to bring the widget forward
  // rather than hide it.
  if (visible && *visible) {
    (void)windows.hide(kWidget);
  } else {
    reveal_window(windows, kWidget);
  }
}

namespace {
// A failed show is returned before the focus is tried. Unlike reveal_window this makes no
// unminimize request, though RecordedWindows::focus clears that flag too.
Status show_and_focus_widget(Windows& windows) {
  if (auto st = windows.show(kWidget); !st) return st;
  (void)windows.focus(kWidget);
  return {};
}
}  // namespace

Status show_widget(Windows& windows) {
  if (!windows.exists(kWidget)) return {};
  return show_and_focus_widget(windows);
}

Status hide_widget(Windows& windows) {
  if (!windows.exists(kWidget)) return {};
  return windows.hide(kWidget);
}

Status show_or_hide_widget(Windows& windows) {
  if (!windows.exists(kWidget)) return {};
  auto visible = windows.is_visible(kWidget);
  if (visible && *visible) return windows.hide(kWidget);
  return show_and_focus_widget(windows);
}

Status toggle_maximized(Windows& windows, const std::string& label) {
  auto maximized = windows.is_maximized(label);
  // Without a known state there is no telling which way to switch, so the error is passed on; an
  // unknown label surfaces here.
  if (!maximized) return maximized.error();
  return *maximized ? windows.unmaximize(label) : windows.maximize(label);
}

// ---------------------------------------------------------------------------

RecordedWindows::RecordedWindows() {
  for (const auto& d : AppContext::windows) {
    State s;
    s.visible = d.visible;
    // A hidden window never starts with the focus, even if its definition asks for it. The
    // operations keep to this: hide and minimize clear the flag, and focus makes the window
    // visible.
    s.focused = d.visible && d.focus;
    s.width = d.width;
    s.height = d.height;
    s.min_width = d.min_width;
    s.min_height = d.min_height;
    // The map sorts by label, so the creation order is kept separately for labels().
    order_.emplace_back(d.label);
    windows_.emplace(std::string(d.label), s);
  }
}

// Runs f on the window's state with mu_ held, or returns the not-found error without calling it.
// The mutex is not recursive, so f must not call another method of this object. The return type is
// that of f, which must be constructible from an Error.
template <class F>
auto RecordedWindows::with(const std::string& label, F&& f) -> decltype(f(std::declval<State&>())) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return window_not_found(label);
  return f(it->second);
}

// Returns a copy taken under the lock, which later operations do not change.
std::optional<RecordedWindows::State> RecordedWindows::state(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RecordedWindows::labels() {
  std::lock_guard lk(mu_);
  return order_;
}

bool RecordedWindows::exists(const std::string& label) {
  std::lock_guard lk(mu_);
  return windows_.count(label) != 0;
}

Result<bool> RecordedWindows::is_visible(const std::string& label) {
  return with(label, [](State& s) -> Result<bool> { return s.visible; });
}

Result<bool> RecordedWindows::is_maximized(const std::string& label) {
  return with(label, [](State& s) -> Result<bool> { return s.maximized; });
}

Status RecordedWindows::show(const std::string& label) {
  return with(label, [](State& s) -> Status {
    // Neither the focus nor the minimised flag changes here, which is why reveal_window makes
    // three requests.
    s.visible = true;
    return {};
  });
}

Status RecordedWindows::hide(const std::string& label) {
  return with(label, [](State& s) -> Status {
    s.visible = false;
    s.focused = false;
    return {};
  });
}

// Takes the lock itself instead of using with, because it changes the other windows as well. The
// label is looked up first, so an unknown one leaves the focus where it was.
Status RecordedWindows::focus(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return window_not_found(label);
  // One window has the keyboard focus at a time.
  for (auto& [l, s] : windows_) s.focused = false;
  it->second.visible = true;
  it->second.minimized = false;
  it->second.focused = true;
  return {};
}

Status RecordedWindows::minimize(const std::string& label) {
  return with(label, [](State& s) -> Status {
    // The visible flag stays as it is: minimised and hidden are separate states, so the drag and
    // resize checks test both.
    s.minimized = true;
    s.focused = false;
    return {};
  });
}

Status RecordedWindows::unminimize(const std::string& label) {
  return with(label, [](State& s) -> Status {
    s.minimized = false;
    return {};
  });
}

Status RecordedWindows::maximize(const std::string& label) {
  return with(label, [](State& s) -> Status {
    s.maximized = true;
    return {};
  });
}

Status RecordedWindows::unmaximize(const std::string& label) {
  return with(label, [](State& s) -> Status {
    s.maximized = false;
    return {};
  });
}

Status RecordedWindows::start_drag(const std::string& label) {
  return with(label, [](State& s) -> Status {
    if (!s.visible || s.minimized) return Error("window is not shown");
    ++s.drags;
    return {};
  });
}

Status RecordedWindows::start_resize(const std::string& label, ResizeEdge edge) {
  // Whether a window can be resized stands in its definition, not in State. An unknown label
  // leaves this false, but with then reports the missing window before the flag is looked at.
  bool resizable = false;
  for (const auto& d : AppContext::windows)
    if (d.label == label) resizable = d.resizable;
  return with(label, [&](State& s) -> Status {
    if (!s.visible || s.minimized) return Error("window is not shown");
    if (!resizable) return Error("window is not resizable");
    s.last_resize = edge;
    return {};
  });
}

Status RecordedWindows::set_size(const std::string& label, int width, int height) {
  return with(label, [&](State& s) -> Status {
    // Each dimension is raised on its own and has no upper bound: with a minimum of 300 by 200, a
    // request for 250 by 400 stores 300 by 400.
    s.width = std::max(width, s.min_width);
    s.height = std::max(height, s.min_height);
    return {};
  });
}

}  // namespace sonvale

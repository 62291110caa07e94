// The fixed description of the application: identity and the two windows.
#pragma once

#include <array>
#include <string_view>

namespace sonvale {

struct WindowDescription {
  std::string_view label;
  std::string_view page;  // relative to the page origin
  std::string_view title;
  int width, height;
  int min_width, min_height;  // 0 = none
  bool resizable;
  bool decorations;
  bool transparent;
  bool shadow;
  bool visible;
  bool focus;
  bool always_on_top;
  bool skip_taskbar;
  bool file_drop;
};

struct AppContext {
  static constexpr std::string_view name = "Sonvale";
  static constexpr std::string_view version = SONVALE_VERSION;
  static constexpr std::string_view identifier = "com.sonvale.app";

  static constexpr std::array<WindowDescription, 2> windows{{
      {"main", "index.html", "Sonvale", 1080, 720, 840, 600,
       /*resizable*/ true, /*decorations*/ false, /*transparent*/ true, /*shadow*/ true,
       /*visible*/ true, /*focus*/ true, /*always_on_top*/ false, /*skip_taskbar*/ false,
       /*file_drop*/ false},
      {"widget", "index.html#/widget", "Sonvale widget", 300, 132, 0, 0,
       /*resizable*/ false, /*decorations*/ false, /*transparent*/ true, /*shadow*/ false,
       /*visible*/ false, /*focus*/ false, /*always_on_top*/ true, /*skip_taskbar*/ true,
       /*file_drop*/ true},
  }};
};

}  // namespace sonvale

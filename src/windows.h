// The window layer as the back end sees it. The native shell implements it
// with GTK windows; without a display there are no windows and every query
// answers as for a window that does not exist.
#pragma once

#include <string>

#include "result.h"

namespace sonvale {

class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) = 0;
  virtual bool is_maximized(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status maximize(const std::string& label) = 0;
  virtual Status unmaximize(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
};

class NoWindows final : public Windows {
 public:
  bool exists(const std::string&) override { return false; }
  bool is_visible(const std::string&) override { return false; }
  bool is_maximized(const std::string&) override { return false; }
  Status show(const std::string&) override { return {}; }
  Status hide(const std::string&) override { return {}; }
  Status focus(const std::string&) override { return {}; }
  Status minimize(const std::string&) override { return {}; }
  Status maximize(const std::string&) override { return {}; }
  Status unmaximize(const std::string&) override { return {}; }
  Status close(const std::string&) override { return {}; }
};

}  // namespace sonvale

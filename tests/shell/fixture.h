// A back end with the shell's commands, recorded windows and a desktop whose
// opener and settings launcher only record what they were asked.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/system.h"
#include "commands/widget.h"
#include "core/app.h"
#include "core/router.h"
#include "core/windows.h"
#include "shell/desktop.h"
#include "support/temp_home.h"

namespace sonvale::testing {

class RecordingDesktop final : public Desktop {
 public:
  Status open_uri(const std::string& uri) override {
    std::lock_guard lk(mu_);
    opened_.push_back(uri);
    cv_.notify_all();
    if (!fail_with.empty()) return Error(fail_with);
    return {};
  }
  Result<bool> open_sound_settings() override {
    std::lock_guard lk(mu_);
    ++settings_opened;
    return settings_available;
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  // Waits for the n-th opened URI (the tray opens from a task).
  bool wait_opened(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return opened_.size() >= n; });
  }

  std::string fail_with;
  bool settings_available = true;
  int settings_opened = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
};

struct ShellFixture {
  ShellFixture() : router(app) {
    app.state().manage<Desktop>(desktop);
    app.set_windows(windows);
    commands::register_system_commands(router);
    commands::register_widget_commands(router);
  }

  Result<Json> call(const std::string& name, Json args = Json::object(), const std::string& window = "main") {
    Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = window;
    return router.run_now(c);
  }

  RecordedWindows::State state(const std::string& label) { return windows->state(label).value(); }

  TempHome home;  // first: everything below sees the redirected folders
  App app;
  Router router;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<RecordedWindows> windows = std::make_shared<RecordedWindows>();
};

// "ok:<value as JSON>" or "err:<error text>", for compact tables.
inline std::string show(const Result<Json>& r) { return r ? "ok:" + r->dump() : "err:" + r.error().text(); }

// The file: address of an absolute path as the opener is handed it: bytes
// other than letters, digits and those a path may hold as they are
// ("-._~!$&'()*+,;=:@/") are written as %XX. The test folder's own path may
// hold any of them (a TMPDIR with a space, say).
inline std::string file_uri(const std::filesystem::path& p) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace sonvale::testing

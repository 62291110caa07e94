// The application handle: what every command, hook and background task uses
// to reach the long-lived services, the events, the threads and the windows.
// It lives from start-up to the end of the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/events.h"
#include "core/runtime.h"
#include "core/state.h"
#include "core/windows.h"

namespace sonvale {

class App {
 public:
  App() : windows_(std::make_shared<RecordedWindows>()) {}

  State& state() { return state_; }
  Events& events() { return events_; }
  Runtime& runtime() { return runtime_; }
  Windows& windows() { return *windows_; }
  void set_windows(std::shared_ptr<Windows> w) { windows_ = std::move(w); }

  // Asks the event loop to end with `code`. The loop runs the orderly
  // shutdown before it ends.
  void request_exit(int code) {
    std::function<void(int)> fn;
    {
      std::lock_guard lk(mu_);
      fn = exit_handler_;
    }
    if (fn) fn(code);
  }
  void set_exit_handler(std::function<void(int)> fn) {
    std::lock_guard lk(mu_);
    exit_handler_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  State state_;
  Events events_;
  Runtime runtime_;
  std::shared_ptr<Windows> windows_;
  std::function<void(int)> exit_handler_;
};

}  // namespace sonvale

// The GTK main loop as the back end's serial executor, and the way other
// threads ask the loop for something and wait for the answer.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.h"

namespace sonvale::shell {

class MainLoop final : public SerialExecutor {
 public:
  // Must be constructed on the thread that runs the GTK main loop.
  MainLoop();

  // Queues a job; jobs run one at a time, in the order they were posted, on
  // the main loop. After stop() jobs are dropped.
  void post(std::function<void()> job) override;

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

  // Runs `fn` on the main loop and returns its value; on the main thread it
  // runs at once (waiting there would never end). When the loop has stopped
  // the answer is `stopped`.
  template <class R, class F>
  R call(F&& fn, R stopped) {
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    // The job is the task's only owner: a job dropped unrun breaks the promise.
    post([task = std::move(task)] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return stopped;  // dropped without running: the loop has ended
    }
  }

  // Drops the queued jobs (their waiters get `stopped`) and every later one.
  void stop();

 private:
  static int dispatch(void* self);

  std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

}  // namespace sonvale::shell

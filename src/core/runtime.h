// Threads of the back end.
//
// - Tasks (command calls, background jobs) run on an elastic pool: a thread is
//   added whenever every thread is busy, and idle threads leave after a while.
//   A command may therefore block its thread (file work, HTTP, transcription)
//   without starving the others.
// - Blocking jobs go to a second pool of the same kind, so that a task that
//   waits for its blocking job never holds up that job.
// - The serial executor runs the commands that must run one at a time, in the
//   order they arrive (the GTK main loop in the native shell, a thread of its
//   own otherwise).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/result.h"

namespace sonvale {

class ElasticPool {
 public:
  explicit ElasticPool(size_t max_threads = 256);
  ~ElasticPool();  // waits for queued and running jobs
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> job);

 private:
  void worker();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable done_cv_;
};

// Where the one-at-a-time commands run.
class SerialExecutor {
 public:
  virtual ~SerialExecutor() = default;
  virtual void post(std::function<void()> job) = 0;
};

// A serial executor on a thread of its own.
class ThreadSerialExecutor final : public SerialExecutor {
 public:
  ThreadSerialExecutor();
  ~ThreadSerialExecutor() override;
  void post(std::function<void()> job) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  // Starts a task.
  void spawn(std::function<void()> task) { tasks_.post(std::move(task)); }

  // Runs a job on the blocking pool; the future carries its value or exception.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    blocking_.post([task] { (*task)(); });
    return fut;
  }

  // Runs `f` on the blocking pool and waits for it. What `f` returns comes
  // back as a Result (a Result as it is, void as Status). A job that throws
  // gives `failure_text` when one is given, else the exception's own text
  // ("background task failed" for anything that is not a std::exception).
  // `f` may use the caller's references: the call returns only when it has.
  template <class F>
  result_of_call_t<F> run_blocking(F&& f, std::string_view failure_text = {}) {
    try {
      return spawn_blocking([&f] { return call_as_result(f); }).get();
    } catch (const std::exception& e) {
      return Error(std::string(failure_text.empty() ? std::string_view(e.what()) : failure_text));
    } catch (...) {
      return Error(std::string(failure_text.empty() ? std::string_view(kBackgroundTaskFailed) : failure_text));
    }
  }
  static constexpr std::string_view kBackgroundTaskFailed = "background task failed";

  SerialExecutor& serial() { return *serial_; }
  // The native shell puts the serial commands on its main loop.
  void set_serial(std::shared_ptr<SerialExecutor> serial) { serial_ = std::move(serial); }

 private:
  ElasticPool blocking_;
  ElasticPool tasks_;
  std::shared_ptr<SerialExecutor> serial_;
};

}  // namespace sonvale

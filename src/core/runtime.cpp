/*
 * Both executors keep a queue under a mutex and run each job with that mutex released, so a job
 * may post again. The pool starts detached threads on demand and counts them in threads_; the
 * serial executor owns one thread and joins it. Both destructors let queued jobs finish first.
 */
#include "core/runtime.h"

#include <chrono>

namespace sonvale {

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(10);
}

ElasticPool::ElasticPool(size_t max_threads) : max_threads_(max_threads) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  // Compared with the queue length, not zero, because a woken thread counts as idle until it gets
  // the lock: with one idle thread and two queued jobs, 1 < 2 starts another.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void ElasticPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, kIdleTimeout, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // A thread leaves only on an empty queue, so jobs queued before stopping still run.
    if (queue_.empty() && (stopping_ || !woke)) break;
    if (queue_.empty()) continue;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A job that throws must not take the pool down; the job's own future
      // (spawn_blocking) carries the exception to whoever waits for it.
    }
    lk.lock();
  }
  --threads_;
  // Notified with the lock held, so the destructor cannot return and destroy done_cv_ during the
  // call.
  if (threads_ == 0) done_cv_.notify_all();
}

ThreadSerialExecutor::ThreadSerialExecutor() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() && stopping_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
      }
      lk.lock();
    }
  });
}

ThreadSerialExecutor::~ThreadSerialExecutor() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadSerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

Runtime::Runtime() : serial_(std::make_shared<ThreadSerialExecutor>()) {}
Runtime::~Runtime() = default;

}  // namespace sonvale

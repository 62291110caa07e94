// A value behind a lock that remembers a failure.
//
// `Guarded<T>` runs a function on its value with the lock held. An exception
// that escapes the function while the lock is held marks the value poisoned
// and goes on to the caller; from then on every access answers the error
// text given at construction ("state poisoned", "mirror poisoned", ...),
// because the value may be half changed. There is no way back: the value is
// lost for the life of the process.
//
// With `std::shared_mutex` as the lock, `read` shares it with other readers;
// `with` always holds it alone. Never send an event or wait for another lock
// from inside the function.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/result.h"

namespace sonvale {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(std::string poisoned_text, A&&... initial)
      : text_(std::move(poisoned_text)), value_(std::forward<A>(initial)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f(T&)` with the lock held alone.
  template <class F>
  result_of_call_t<F, T&> with(F&& f) {
    std::unique_lock lk(mu_);
    return run(std::forward<F>(f), value_);
  }

  // Runs `f(const T&)`; with a shared mutex, alongside other readers.
  template <class F>
  result_of_call_t<F, const T&> read(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lk(mu_);
      return run(std::forward<F>(f), static_cast<const T&>(value_));
    } else {
      std::unique_lock lk(mu_);
      return run(std::forward<F>(f), static_cast<const T&>(value_));
    }
  }

  // A copy of the value.
  Result<T> get() const {
    return read([](const T& v) { return v; });
  }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& poisoned_text() const { return text_; }
  // What a holder that failed inside the lock leaves behind; for tests.
  void poison() { poisoned_ = true; }

 private:
  template <class F, class V>
  result_of_call_t<F, V&> run(F&& f, V& v) const {
    if (poisoned_) return Error(text_);
    try {
      return call_as_result(std::forward<F>(f), v);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::string text_;
  mutable Mutex mu_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace sonvale

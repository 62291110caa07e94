// Two small primitives that join a producer thread to a consumer thread:
//
// - `Channel<T>`: a bounded queue with any number of senders and one receiver.
//   A send waits while the queue is full; it fails at once when the receiver
//   is gone. The receiver sees the end of the channel when every sender is
//   gone and the queue is empty.
// - `OneShot`: a signal without a value that fires once, either when its
//   sender fires it or when the sender is dropped (so a caller that forgets
//   its sender, or unwinds, stops the work it started).
//
// Every operation is safe from any thread. Waits that must also give up on
// some outside condition take a predicate, which is polled at least every
// `kPollInterval`: conditions such as a deadline or a stop request cannot
// notify our condition variables themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sonvale {

inline constexpr std::chrono::milliseconds kPollInterval{20};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

enum class SendResult { Sent, Closed, Interrupted };
enum class RecvStatus { Item, Closed, TimedOut };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now; the receiver sees the end once every sender is gone.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->senders;
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  // Waits for room. False when the receiver is gone (the value is dropped).
  bool send(T value) { return send_unless(std::move(value), nullptr) == SendResult::Sent; }

  // Waits for room unless `stop` holds (Interrupted); `stop` is asked first,
  // so nothing is sent once it holds.
  SendResult send_unless(T value, const std::function<bool()>& stop) {
    if (!s_) return SendResult::Closed;
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (!s_->receiver_alive) return SendResult::Closed;
      if (stop && stop()) return SendResult::Interrupted;
      if (s_->queue.size() < s_->capacity) break;
      if (stop)
        s_->not_full.wait_for(lk, kPollInterval);
      else
        s_->not_full.wait(lk);
    }
    s_->queue.push_back(std::move(value));
    lk.unlock();
    s_->not_empty.notify_one();
    return SendResult::Sent;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::optional<T> out;
    recv_until(std::chrono::steady_clock::time_point::max(), out);
    return out;
  }

  RecvStatus recv_for(std::chrono::steady_clock::duration d, std::optional<T>& out) {
    return recv_until(std::chrono::steady_clock::now() + d, out);
  }

  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    out.reset();
    if (!s_) return RecvStatus::Closed;
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (!s_->queue.empty()) {
        out.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        lk.unlock();
        s_->not_full.notify_one();
        return RecvStatus::Item;
      }
      if (s_->senders == 0) return RecvStatus::Closed;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        s_->not_empty.wait(lk);
      } else if (s_->not_empty.wait_until(lk, deadline) == std::cv_status::timeout && s_->queue.empty() &&
                 s_->senders != 0) {
        return RecvStatus::TimedOut;
      }
    }
  }

  // Drops the receiving end: pending and later sends fail, queued values go.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    s_->not_full.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- one-shot signal ----

namespace detail {
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};
}  // namespace detail

class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState> s) : s_(std::move(s)) {}
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      fire();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  // Dropping the sender fires the signal.
  ~OneShotSender() { fire(); }

  void fire() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->fired = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState> s_;
};

class OneShotReceiver {
 public:
  OneShotReceiver() = default;  // an unconnected receiver never fires
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState> s) : s_(std::move(s)) {}
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

  bool fired() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->fired;
  }

  // True when the signal fired within `d`.
  bool wait_for(std::chrono::steady_clock::duration d) const {
    if (!s_) return false;
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, d, [&] { return s_->fired; });
  }

 private:
  std::shared_ptr<detail::OneShotState> s_;
};

inline std::pair<OneShotSender, OneShotReceiver> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState>();
  return {OneShotSender(s), OneShotReceiver(s)};
}

}  // namespace sonvale

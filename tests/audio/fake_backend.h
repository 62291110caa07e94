// A capture back end driven by the test: what each open does (succeed, fail
// with a code, hang inside "the library" until released, or throw), the
// buffers each stream delivers, and a stream that dies on demand. Plus a
// thread-safe log of the events a capture sends.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_backend.h"
#include "core/events.h"

namespace sonvale::testing {

using namespace std::chrono_literals;

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

class FakeBackend : public audio::CaptureBackend {
 public:
  enum class Open { Succeed, Fail, Hang, Throw };
  struct Plan {
    Open mode = Open::Succeed;
    audio::OpenFailure failure{};
  };

  // Plans for the next opens, in order; once used up, opens succeed.
  void plan(Plan p) {
    std::lock_guard lk(mu_);
    plans_.push_back(std::move(p));
  }
  // Lets a hanging open return (with a working stream).
  void release_hang() {
    std::lock_guard lk(mu_);
    hang_released_ = true;
    cv_.notify_all();
  }
  // Makes closing a stream wait until `release_close` (a slow library).
  void hold_close() {
    std::lock_guard lk(mu_);
    close_held_ = true;
  }
  void release_close() {
    std::lock_guard lk(mu_);
    close_held_ = false;
    cv_.notify_all();
  }
  // A buffer for the stream that is open now (or opens next).
  void push(const std::vector<float>& interleaved) {
    std::lock_guard lk(mu_);
    queue_.push_back(f32_bytes(interleaved));
    cv_.notify_all();
  }
  void push_bytes(std::vector<uint8_t> bytes) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The open stream dies with this text at its next pump.
  void kill_stream(std::string text) {
    std::lock_guard lk(mu_);
    kill_ = std::move(text);
    cv_.notify_all();
  }

  // Waits until `n` opens have begun / `n` streams have been closed.
  bool wait_opens(int n) { return wait([&] { return opens_ >= n; }); }
  bool wait_closes(int n) { return wait([&] { return closes_ >= n; }); }
  bool wait_close_started() { return wait([&] { return closing_; }); }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

  audio::AudioDevices devices_to_list;
  audio::StreamFormat format{48000, 2};

  std::string source() const override { return "fake"; }

  audio::OpenResult open(const std::atomic<bool>&) override {
    Plan p;
    {
      std::unique_lock lk(mu_);
      ++opens_;
      cv_.notify_all();
      if (!plans_.empty()) {
        p = plans_.front();
        plans_.pop_front();
      }
      if (p.mode == Open::Hang) cv_.wait(lk, [&] { return hang_released_; });  // deaf to the run flag
    }
    if (p.mode == Open::Fail) return p.failure;
    if (p.mode == Open::Throw) throw std::runtime_error("fake library crashed");
    return std::unique_ptr<audio::CaptureStream>(new Stream(*this, format));
  }

  audio::AudioDevices devices() override { return devices_to_list; }

 private:
  class Stream : public audio::CaptureStream {
   public:
    Stream(FakeBackend& b, audio::StreamFormat f) : b_(b), format_(f) {}
    ~Stream() override {
      std::unique_lock lk(b_.mu_);
      b_.closing_ = true;
      b_.cv_.notify_all();
      b_.cv_.wait(lk, [&] { return !b_.close_held_; });
      b_.closing_ = false;
      ++b_.closes_;
      b_.cv_.notify_all();
    }
    audio::StreamFormat format() const override { return format_; }
    std::optional<std::string> pump(std::chrono::milliseconds max_wait, const audio::BytesHandler& on_bytes) override {
      std::deque<std::vector<uint8_t>> got;
      {
        std::unique_lock lk(b_.mu_);
        b_.cv_.wait_for(lk, max_wait, [&] { return !b_.queue_.empty() || b_.kill_; });
        if (b_.kill_) {
          auto text = *b_.kill_;
          b_.kill_.reset();
          return text;
        }
        got.swap(b_.queue_);
      }
      for (auto& buf : got) on_bytes(buf);
      return std::nullopt;
    }

   private:
    FakeBackend& b_;
    audio::StreamFormat format_;
  };

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Plan> plans_;
  std::deque<std::vector<uint8_t>> queue_;
  std::optional<std::string> kill_;
  bool hang_released_ = false;
  bool close_held_ = false;
  bool closing_ = false;
  int opens_ = 0;
  int closes_ = 0;
};

// Every event sent through `events` while it lives, in order.
class EventLog {
 public:
  struct Entry {
    std::string name;
    Json payload;
  };

  explicit EventLog(Events& events) : events_(events) {
    id_ = events_.listen("", [this](const std::string& name, const Json& payload) {
      std::lock_guard lk(mu_);
      entries_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  ~EventLog() { events_.unlisten(id_); }

  std::vector<Entry> all() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (auto& e : entries_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // The `n`th event named `name` (from 0); it must have arrived.
  Json nth(const std::string& name, size_t n) {
    std::lock_guard lk(mu_);
    for (auto& e : entries_)
      if (e.name == name && n-- == 0) return e.payload;
    return nullptr;
  }
  // Waits (a generous bound, for failures only) until `n` events named `name`.
  bool wait_count(const std::string& name, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t c = 0;
      for (auto& e : entries_) c += e.name == name;
      return c >= n;
    });
  }

 private:
  Events& events_;
  size_t id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// The samples of a chunk's `pcm` bytes.
inline std::vector<int16_t> chunk_samples(const Json& chunk) {
  const auto& pcm = chunk.at("pcm").get_binary();
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) out.push_back(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
  return out;
}

}  // namespace sonvale::testing

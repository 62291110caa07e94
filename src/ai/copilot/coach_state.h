// The copilot's runs (a live suggestion, an elaborated answer) and the events
// through which they talk to the page.
//
// `CoachState` is the one registry of runs, owned by the start-up. A run
// lives under the id the page chose:
// - starting a run cancels every other one (the cancelled runs stay
//   registered until they end), so at most one run is ever not cancelled;
// - a cancel for an id that is not running is remembered (the newest 64,
//   each used up by the one start it refuses with "cancelled");
// - an id still registered is refused with "run_id is already active";
// - a run's registration ends when its `CoachRun` is removed (by whichever
//   of its tasks ends first) or destroyed; a late removal never touches a
//   newer run under the same id.
// Every call is safe from any thread and never waits while holding the
// registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs.h"
#include "core/json.h"
#include "core/result.h"
#include "rag/records.h"

namespace sonvale {
class Events;
}

namespace sonvale::ai::coach {

inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kAlreadyActive = "run_id is already active";
inline constexpr size_t kRememberedCancels = 64;

using Clock = std::chrono::steady_clock;

// Whether a run should stop: set when the registry cancels it (the cancel
// signal) and when one of its bounded waits ends "timeout" or "cancelled".
// Shared with the blocking tasks the run starts, which may outlive it.
class RunFlag {
 public:
  explicit RunFlag(std::stop_token signal) : signal_(std::move(signal)) {}
  bool cancelled() const { return set_.load(std::memory_order_acquire) || signal_.stop_requested(); }
  // Whether the registry has cancelled the run (its cancel signal).
  bool signalled() const { return signal_.stop_requested(); }
  void set() { set_.store(true, std::memory_order_release); }
  const std::stop_token& signal() const { return signal_; }

 private:
  std::stop_token signal_;
  std::atomic<bool> set_{false};
};

// One registered run.
class CoachRun {
 public:
  explicit CoachRun(JobRegistry::Job job);
  const std::string& id() const { return id_; }
  const std::shared_ptr<RunFlag>& flag() const { return flag_; }
  bool cancelled() const { return flag_->cancelled(); }
  // Ends the registration; later calls do nothing. Safe from any thread.
  void remove();

 private:
  std::string id_;
  std::shared_ptr<RunFlag> flag_;
  std::mutex mu_;
  std::optional<JobRegistry::Job> job_;
};

class CoachState {
 public:
  CoachState();

  // Refused with "cancelled" or "run_id is already active".
  Result<std::shared_ptr<CoachRun>> begin_run(const std::string& run_id);
  // Cancels the running run with this id, or remembers the cancel. Always true.
  bool cancel(const std::string& run_id);

 private:
  JobRegistry jobs_;
};

// ---- events ----

enum class DoneReason { Complete, Superseded, Cancelled, Timeout, Error };
std::string_view done_reason_name(DoneReason r);

// Milliseconds since the Unix epoch, 0 before it.
uint64_t now_epoch_ms();

// `coach:delta` payloads, keys in the page's order.
Json delta_start(std::string_view run_id, uint64_t ts);
Json delta_text(std::string_view run_id, std::string_view text);
Json delta_done(std::string_view run_id, DoneReason reason);
Json delta_error(std::string_view run_id, std::string_view message);

void emit_delta(Events& events, const Json& payload);
// `coach:progress`; without `sources` the payload has no "sources" key.
void emit_progress(Events& events, std::string_view run_id, std::string_view phase, std::string_view message,
                   const std::optional<std::vector<rag::RagSearchResult>>& sources = std::nullopt);
// Prints "[coach][<level>] <runId>: <message>" (no run part without a run) to
// stderr, then sends `coach:log`.
void emit_log(Events& events, std::string_view level, std::optional<std::string_view> run_id,
              std::string_view message);

// ---- bounded waits ----

// Waits for a blocking task of `run` until the deadline or a cancel of the
// run. "cancelled" when the run's cancel signal fires, "timeout" when the
// deadline passes, the task's failure text when it threw, else its result.
// A "timeout" or "cancelled" outcome, the task's own included, sets the
// run's flag so that an abandoned task stops at its next check; the task is
// never stopped by force and its late result is dropped.
template <class T>
Result<T> wait_blocking(Clock::time_point deadline, RunFlag& flag, std::future<Result<T>> task) {
  constexpr auto kTick = std::chrono::milliseconds(10);
  auto outcome = [&]() -> Result<T> {
    for (;;) {
      if (flag.signalled()) return Error(std::string(kCancelled));
      const auto now = Clock::now();
      if (now >= deadline) return Error(std::string(kTimeout));
      const auto step = std::min<Clock::duration>(deadline - now, kTick);
      if (task.wait_for(step) == std::future_status::ready) break;
    }
    try {
      return task.get();
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("background task failed");
    }
  }();
  if (!outcome && (outcome.error().text() == kCancelled || outcome.error().text() == kTimeout)) flag.set();
  return outcome;
}

}  // namespace sonvale::ai::coach

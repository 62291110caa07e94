// Cancellable jobs of one kind (downloads, pulls, runs, sessions), each
// under an id that its caller chooses.
//
// A service owns one `JobRegistry` per kind of job. A job is running from a
// successful `start` until its `Job` handle finishes or is destroyed, so the
// id is released whatever way the job ends, exceptions included. A job stops
// when it sees its stop token requested; nothing is stopped by force.
//
// - A cancel for an id that is not running is remembered (the newest
//   `remembered_cancels` of them); the next start under that id uses it up
//   and is refused with `cancelled_text`, so that job never runs.
// - Once the shutdown step has run, every start is refused the same way.
// - The lock is held only to read or change the table; no call waits, emits
//   or runs a job's code while holding it. Every call may be made from any
//   thread. An exception escaping while the lock is held (no memory) makes
//   the registry answer `poisoned_text` from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace sonvale {

class Events;
class ShutdownCoordinator;

class JobRegistry {
 public:
  struct Params {
    std::string poisoned_text = "job registry poisoned";
    std::string already_running_text = "already running";
    std::string cancelled_text = "cancelled";
    size_t remembered_cancels = 64;
    // Starting a job cancels every other running one (the entries stay until
    // their jobs end).
    bool exclusive = false;
    // How long the shutdown step waits for cancelled jobs to end.
    std::chrono::milliseconds shutdown_wait{3000};
  };
  static Params default_params() { return {}; }

  // Whether `start` refuses an id that a running job already has.
  enum class IfRunning { Refuse, Allow };

  // A running job: its id and its stop token. Move-only; finishing (or
  // destroying) it takes the job out of the registry.
  class Job {
   public:
    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    ~Job() { finish(); }

    const std::string& id() const { return id_; }
    // For `std::stop_callback`, `std::condition_variable_any`, or an
    // interrupt check such as the HTTP client's.
    std::stop_token stop_token() const { return stop_.get_token(); }
    bool cancelled() const { return stop_.stop_requested(); }
    void finish() noexcept;

   private:
    friend class JobRegistry;
    struct Shared;
    Job(std::shared_ptr<Shared> shared, std::string id, uint64_t serial, std::stop_source stop);

    std::shared_ptr<Shared> shared_;
    std::string id_;
    uint64_t serial_ = 0;
    std::stop_source stop_;
  };

  explicit JobRegistry(Params params = default_params());
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Refused with `cancelled_text` (a remembered cancel, or after shutdown),
  // with `already_running_text` (only with IfRunning::Refuse), or with
  // `poisoned_text`.
  Result<Job> start(std::string id, IfRunning if_running);

  // Asks every running job with this id to stop, or remembers the cancel
  // when none runs.
  Status cancel(const std::string& id);

  // The ids of the running jobs, cancelled ones included, each once, in the
  // order they started.
  Result<std::vector<std::string>> running() const;

  // Registers the step that refuses new jobs, cancels the running ones and
  // waits up to `shutdown_wait` for them to end. The step stays valid if the
  // registry goes first.
  void add_shutdown_step(ShutdownCoordinator& coordinator);

 private:
  std::shared_ptr<Job::Shared> shared_;
};

// How a job reports progress: sends `event` with `payload` to every window.
// An event that cannot be delivered is dropped; the job goes on. Call it with
// no lock held (the registry's never is).
void emit_progress(Events& events, const std::string& event, const Json& payload) noexcept;

}  // namespace sonvale

#include "core/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/events.h"
#include "core/guarded.h"
#include "core/shutdown.h"

namespace sonvale {

namespace {

struct Entry {
  std::string id;
  uint64_t serial;
  std::stop_source stop;
};

struct Table {
  std::vector<Entry> running;
  std::deque<std::string> remembered;  // oldest first
  uint64_t last_serial = 0;
  bool closed = false;
};

// Stop requests run the jobs' stop callbacks, so they are made after the
// table's lock is let go.
void stop_all(std::vector<std::stop_source>& stops) {
  for (auto& s : stops) s.request_stop();
}

}  // namespace

// What the registry, its jobs and its shutdown step share, so that none of
// them depends on the others' lifetime.
struct JobRegistry::Job::Shared {
  explicit Shared(Params p) : params(std::move(p)), table(params.poisoned_text) {}

  const Params params;
  Guarded<Table> table;
  // Signalled whenever a job ends, for the shutdown step's wait. Taken only
  // after the table's lock is let go, never the other way round.
  std::mutex ended_mu;
  std::condition_variable ended;
};

JobRegistry::Job::Job(std::shared_ptr<Shared> shared, std::string id, uint64_t serial, std::stop_source stop)
    : shared_(std::move(shared)), id_(std::move(id)), serial_(serial), stop_(std::move(stop)) {}

JobRegistry::Job::Job(Job&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::move(other.id_)), serial_(other.serial_), stop_(std::move(other.stop_)) {}

JobRegistry::Job& JobRegistry::Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    finish();
    shared_ = std::move(other.shared_);
    id_ = std::move(other.id_);
    serial_ = other.serial_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void JobRegistry::Job::finish() noexcept {
  auto shared = std::move(shared_);
  if (!shared) return;
  try {
    (void)shared->table.with(
        [&](Table& t) { std::erase_if(t.running, [&](const Entry& e) { return e.serial == serial_; }); });
  } catch (...) {
    // Nothing in there allocates; a poisoned table has nothing left to free.
  }
  { std::lock_guard lk(shared->ended_mu); }
  shared->ended.notify_all();
}

JobRegistry::JobRegistry(Params params) : shared_(std::make_shared<Job::Shared>(std::move(params))) {}

Result<JobRegistry::Job> JobRegistry::start(std::string id, IfRunning if_running) {
  const Params& p = shared_->params;
  std::stop_source stop;
  std::vector<std::stop_source> others;
  auto serial = shared_->table.with([&](Table& t) -> Result<uint64_t> {
    if (t.closed) return Error(p.cancelled_text);
    if (auto it = std::find(t.remembered.begin(), t.remembered.end(), id); it != t.remembered.end()) {
      t.remembered.erase(it);
      return Error(p.cancelled_text);
    }
    auto same = [&](const Entry& e) { return e.id == id; };
    if (if_running == IfRunning::Refuse && std::any_of(t.running.begin(), t.running.end(), same))
      return Error(p.already_running_text);
    if (p.exclusive)
      for (const auto& e : t.running) others.push_back(e.stop);
    t.running.push_back(Entry{id, t.last_serial + 1, stop});
    return ++t.last_serial;
  });
  if (!serial) return serial.error();
  stop_all(others);
  return Job(shared_, std::move(id), *serial, std::move(stop));
}

Status JobRegistry::cancel(const std::string& id) {
  const size_t keep = shared_->params.remembered_cancels;
  std::vector<std::stop_source> stops;
  auto st = shared_->table.with([&](Table& t) {
    for (const auto& e : t.running)
      if (e.id == id) stops.push_back(e.stop);
    if (!stops.empty() || keep == 0) return;
    if (std::find(t.remembered.begin(), t.remembered.end(), id) != t.remembered.end()) return;
    t.remembered.push_back(id);
    while (t.remembered.size() > keep) t.remembered.pop_front();
  });
  stop_all(stops);
  return st;
}

Result<std::vector<std::string>> JobRegistry::running() const {
  return shared_->table.read([](const Table& t) {
    std::vector<std::string> ids;
    for (const auto& e : t.running)
      if (std::find(ids.begin(), ids.end(), e.id) == ids.end()) ids.push_back(e.id);
    return ids;
  });
}

void JobRegistry::add_shutdown_step(ShutdownCoordinator& coordinator) {
  coordinator.add(ShutdownCoordinator::Step::Jobs, [shared = shared_] {
    std::vector<std::stop_source> stops;
    auto closed = shared->table.with([&](Table& t) {
      t.closed = true;
      for (const auto& e : t.running) stops.push_back(e.stop);
    });
    stop_all(stops);
    if (!closed) return;
    auto all_ended = [&] {
      auto empty = shared->table.read([](const Table& t) { return t.running.empty(); });
      return !empty || *empty;
    };
    std::unique_lock lk(shared->ended_mu);
    shared->ended.wait_for(lk, shared->params.shutdown_wait, all_ended);
  });
}

void emit_progress(Events& events, const std::string& event, const Json& payload) noexcept {
  try {
    events.emit(event, payload);
  } catch (...) {
    // A window that cannot take the event misses one report, not the job.
  }
}

}  // namespace sonvale

/*
 * Registers the copilot's runs and builds and sends the events that report them to the page.
 * begin_run wraps a registry job in a CoachRun, whose RunFlag holds the job's stop token, so a
 * cancel given to the registry reaches the run's steps through that flag. The delta builders only
 * shape JSON; the emit functions send it and swallow failures, so the outcome of a run does not
 * depend on the page listening.
 */
#include "ai/copilot/coach_state.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/events.h"

namespace sonvale::ai::coach {

// Members initialise in declaration order: id_ and flag_ read the job before job_ moves it away,
// so job_ has to stay declared after them.
CoachRun::CoachRun(JobRegistry::Job job)
    : id_(job.id()), flag_(std::make_shared<RunFlag>(job.stop_token())), job_(std::move(job)) {}

// The lock lets several ending tasks call this at once. job_ stays set after finish(), so a second
// call reaches finish() again and relies on it tolerating that.
void CoachRun::remove() {
  std::lock_guard lk(mu_);
  if (job_) job_->finish();
}

CoachState::CoachState()
    : jobs_([] {
        JobRegistry::Params p;
        p.already_running_text = std::string(kAlreadyActive);
        p.cancelled_text = std::string(kCancelled);
        p.remembered_cancels = kRememberedCancels;
        // This setting is what makes a new run cancel the others; the decision registry in
        // decide.cpp leaves it at its default.
        p.exclusive = true;
        return p;
      }()) {}

Result<std::shared_ptr<CoachRun>> CoachState::begin_run(const std::string& run_id) {
  // With Refuse, a run still registered under this id keeps its place and the new start fails.
  auto job = jobs_.start(run_id, JobRegistry::IfRunning::Refuse);
  if (!job) return job.error();
  return std::make_shared<CoachRun>(std::move(*job));
}

bool CoachState::cancel(const std::string& run_id) {
  // The registry's only failure is a poisoned table, which a cancel cannot
  // mend; the page is told true either way.
  (void)jobs_.cancel(run_id);
  return true;
}

std::string_view done_reason_name(DoneReason r) {
  switch (r) {
    case DoneReason::Complete: return "complete";
    case DoneReason::Superseded: return "superseded";
    case DoneReason::Cancelled: return "cancelled";
    case DoneReason::Timeout: return "timeout";
    case DoneReason::Error: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

uint64_t now_epoch_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // number.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

namespace {

Json delta(std::string_view type, std::string_view run_id) {
  Json j = Json::object();
  j["type"] = type;
  j["runId"] = run_id;
  return j;
}

void emit(Events& events, const char* name, const Json& payload) noexcept {
  try {
    events.emit(name, payload);
  } catch (...) {
    // A window that cannot take the event misses it; the run goes on.
  }
}

}  // namespace

Json delta_start(std::string_view run_id, uint64_t ts) {
  Json j = delta("start", run_id);
  j["ts"] = ts;
  return j;
}

Json delta_text(std::string_view run_id, std::string_view text) {
  Json j = delta("delta", run_id);
  j["text"] = text;
  return j;
}

Json delta_done(std::string_view run_id, DoneReason reason) {
  Json j = delta("done", run_id);
  j["reason"] = done_reason_name(reason);
  return j;
}

Json delta_error(std::string_view run_id, std::string_view message) {
  Json j = delta("error", run_id);
  j["message"] = message;
  return j;
}

void emit_delta(Events& events, const Json& payload) { emit(events, "coach:delta", payload); }

void emit_progress(Events& events, std::string_view run_id, std::string_view phase, std::string_view message,
                   const std::optional<std::vector<rag::RagSearchResult>>& sources) {
  // The try also covers building the payload, for example a failed allocation, which the catch
  // inside emit() would not see.
  try {
    Json j = Json::object();
    j["runId"] = run_id;
    j["phase"] = phase;
    j["message"] = message;
    // An empty list is still sent, as "sources": []; only nullopt leaves the key out.
    if (sources) {
      Json list = Json::array();
      for (const auto& s : *sources) list.push_back(rag::to_json(s));
      j["sources"] = std::move(list);
    }
    emit(events, "coach:progress", j);
  } catch (...) {
    // Nothing of a run depends on its progress reaching the page.
  }
}

void emit_log(Events& events, std::string_view level, std::optional<std::string_view> run_id,
              std::string_view message) {
  try {
    const std::string run_part = run_id ? fmt::format("{}: ", *run_id) : std::string();
    const std::string line = fmt::format("[coach][{}] {}{}\n", level, run_part, message);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    Json j = Json::object();
    j["ts"] = now_epoch_ms();
    j["level"] = level;
    // The key stays in the payload as null without a run, while the stderr line drops that part.
    j["runId"] = run_id ? Json(*run_id) : Json(nullptr);
    j["message"] = message;
    emit(events, "coach:log", j);
  } catch (...) {
    // Diagnostics never stop a run.
  }
}

}  // namespace sonvale::ai::coach

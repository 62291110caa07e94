// The job registry: ids, cancels (early ones included), shutdown, progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/jobs.h"
#include "core/shutdown.h"

namespace sonvale {
namespace {

using IfRunning = JobRegistry::IfRunning;
using Ids = std::vector<std::string>;

JobRegistry::Params params(size_t remembered = 64) {
  auto p = JobRegistry::default_params();
  p.remembered_cancels = remembered;
  p.already_running_text = "already running";
  p.cancelled_text = "cancelled";
  return p;
}

TEST(JobRegistry, WhenAStartIsRefused) {
  struct Case {
    const char* name;
    Ids running;    // started first (each allowed)
    Ids cancelled;  // then cancelled, in this order
    size_t remembered;
    IfRunning if_running;
    const char* want;  // "" when the start of "a" goes through
  };
  const Case cases[] = {
      {"a fresh id", {}, {}, 64, IfRunning::Refuse, ""},
      {"a cancel that came first", {}, {"a"}, 64, IfRunning::Refuse, "cancelled"},
      {"a cancel of another id", {}, {"b"}, 64, IfRunning::Refuse, ""},
      {"an early cancel pushed out by newer ones", {}, {"a", "b", "c"}, 2, IfRunning::Refuse, ""},
      {"an early cancel still among the newest", {}, {"b", "a", "c"}, 2, IfRunning::Refuse, "cancelled"},
      {"the same cancel twice takes one place", {}, {"a", "a", "b"}, 2, IfRunning::Refuse, "cancelled"},
      {"no early cancel kept", {}, {"a"}, 0, IfRunning::Refuse, ""},
      {"the id already running", {"a"}, {}, 64, IfRunning::Refuse, "already running"},
      {"the id already running, allowed", {"a"}, {}, 64, IfRunning::Allow, ""},
      {"a cancel of a running job is not kept", {"a"}, {"a"}, 64, IfRunning::Allow, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRegistry reg(params(c.remembered));
    std::vector<JobRegistry::Job> jobs;
    for (const auto& id : c.running) jobs.push_back(std::move(reg.start(id, IfRunning::Allow).value()));
    for (const auto& id : c.cancelled) ASSERT_TRUE(reg.cancel(id));
    auto job = reg.start("a", c.if_running);
    if (*c.want == '\0') {
      ASSERT_TRUE(job) << job.error().text();
      EXPECT_EQ(job->id(), "a");
      EXPECT_FALSE(job->cancelled());
      continue;
    }
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().text(), c.want);
    // A remembered cancel is used up by the start it refused.
    if (std::string(c.want) == "cancelled") EXPECT_TRUE(reg.start("a", c.if_running));
  }
}

TEST(JobRegistry, CancelReachesEveryRunningJobOfTheId) {
  JobRegistry reg(params());
  auto a1 = reg.start("a", IfRunning::Allow).value();
  auto a2 = reg.start("a", IfRunning::Allow).value();
  auto b = reg.start("b", IfRunning::Allow).value();
  bool called_back = false;
  std::stop_callback on_stop(a1.stop_token(), [&] { called_back = true; });

  ASSERT_TRUE(reg.cancel("a"));
  EXPECT_TRUE(called_back);
  EXPECT_TRUE(a2.cancelled());
  EXPECT_FALSE(b.cancelled());
  // Cancelled jobs stay listed until they end.
  EXPECT_EQ(reg.running().value(), (Ids{"a", "b"}));
  a1.finish();
  EXPECT_EQ(reg.running().value(), (Ids{"a", "b"}));
  a2.finish();
  EXPECT_EQ(reg.running().value(), (Ids{"b"}));
}

TEST(JobRegistry, AnExclusiveStartCancelsTheOthers) {
  auto p = params();
  p.exclusive = true;
  JobRegistry reg(p);
  auto a = reg.start("a", IfRunning::Refuse).value();
  auto b = reg.start("b", IfRunning::Refuse).value();
  EXPECT_TRUE(a.cancelled());
  EXPECT_FALSE(b.cancelled());
  // A refused start cancels nothing.
  EXPECT_FALSE(reg.start("b", IfRunning::Refuse));
  EXPECT_FALSE(b.cancelled());
}

TEST(JobRegistry, TheIdIsReleasedHoweverTheJobEnds) {
  JobRegistry reg(params());
  auto work = [&](bool fail) {
    auto job = reg.start("a", IfRunning::Refuse);
    if (!job) throw std::logic_error(job.error().text());
    if (fail) throw std::runtime_error("the job failed");
  };
  EXPECT_THROW(work(true), std::runtime_error);
  EXPECT_TRUE(reg.running().value().empty());
  EXPECT_NO_THROW(work(false));

  // A moved handle ends the job once, when its last holder is done.
  auto job = reg.start("a", IfRunning::Refuse).value();
  auto moved = std::move(job);
  job.finish();
  EXPECT_EQ(reg.running().value(), (Ids{"a"}));
  moved = reg.start("b", IfRunning::Refuse).value();  // the "a" it held ends here
  EXPECT_EQ(reg.running().value(), (Ids{"b"}));
}

TEST(JobRegistry, ShutdownCancelsRunningJobsAndRefusesNewOnes) {
  auto p = params();
  p.shutdown_wait = std::chrono::minutes(5);  // only a broken cancel would wait that long
  JobRegistry reg(p);
  ShutdownCoordinator coordinator;
  reg.add_shutdown_step(coordinator);

  // A job that waits for its cancel, as a transfer loop would.
  auto job = reg.start("a", IfRunning::Refuse).value();
  std::thread worker([job = std::move(job)]() mutable {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, job.stop_token(), [] { return false; });
    job.finish();
  });
  coordinator.run();  // returns once the job has ended
  EXPECT_TRUE(reg.running().value().empty());
  worker.join();

  auto late = reg.start("b", IfRunning::Refuse);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "cancelled");
  coordinator.run();  // a second shutdown is harmless
}

TEST(JobRegistry, ShutdownWaitsOnlySoLongForAJobThatIgnoresItsCancel) {
  auto p = params();
  p.shutdown_wait = std::chrono::milliseconds(0);
  ShutdownCoordinator coordinator;
  auto reg = std::make_unique<JobRegistry>(p);
  reg->add_shutdown_step(coordinator);
  auto stubborn = reg->start("a", IfRunning::Refuse).value();
  coordinator.run();
  EXPECT_TRUE(stubborn.cancelled());
  EXPECT_EQ(reg->running().value(), (Ids{"a"}));
  // The step and the job outlive the registry safely.
  reg.reset();
  coordinator.run();
  stubborn.finish();
}

TEST(JobRegistry, ProgressGoesOutWithNoLockHeld) {
  JobRegistry reg(params());
  Events events;
  auto job = reg.start("a", IfRunning::Refuse).value();
  std::vector<std::string> seen;
  // A page that answers a progress report with a cancel, from inside the
  // delivery; then a listener that fails.
  events.listen("x:progress", [&](const std::string&, const Json& payload) {
    seen = reg.running().value();
    seen.push_back(payload["step"].get<std::string>());
    ASSERT_TRUE(reg.cancel("a"));
  });
  events.listen("x:progress", [](const std::string&, const Json&) { throw std::runtime_error("window gone"); });
  emit_progress(events, "x:progress", Json{{"step", "one"}});
  EXPECT_EQ(seen, (Ids{"a", "one"}));
  EXPECT_TRUE(job.cancelled());
}

}  // namespace
}  // namespace sonvale
